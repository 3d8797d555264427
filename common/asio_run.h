// Blocking calls over Asio's asynchronous operations.
//
// A connection that one thread owns at a time keeps an io_context of its own;
// the owning thread starts an asynchronous operation and drives that context
// until the operation has completed. Time limits come from the stream
// (beast::tcp_stream's expiry), and another thread stops the connection by
// posting a close to the context: the close runs on the owner's thread, in
// the middle of the operation it is waiting for, or before the next one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

struct OpResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// Starts an operation with init(handler) and runs io on this thread until the
// handler has been called. The handler accepts (error_code) or
// (error_code, size_t); any other second argument is ignored.
template <class Init>
OpResult RunOp(boost::asio::io_context& io, Init&& init) {
  std::optional<OpResult> result;
  std::forward<Init>(init)([&result](boost::system::error_code ec, auto&&... rest) {
    OpResult r{ec, 0};
    if constexpr (sizeof...(rest) == 1) {
      using First = std::decay_t<decltype((rest, ...))>;
      if constexpr (std::is_convertible_v<First, std::size_t>) r.bytes = std::size_t((rest, ...));
    }
    result = r;
  });
  io.restart();
  while (!result) {
    if (io.run_one() == 0) io.restart();
  }
  return *result;
}

}  // namespace common
