// A plain TCP connection to a loopback port for tests that speak HTTP by
// hand: malformed or hostile requests, and replies read byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

struct RawConn {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock{io};
  explicit RawConn(uint16_t port) { sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void Send(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(data), ec);
  }
  // Everything until the server closes the connection (at most 10 s).
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{sock.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      boost::system::error_code ec;
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) return out;
      out.append(buf, n);
    }
    ADD_FAILURE() << "the server kept the connection open";
    return out;
  }
};

}  // namespace testing_support
