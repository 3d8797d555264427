// A TLS connection to the tunnel server, owned by one thread at a time, with
// read and write deadlines in the manner of plain sockets: a deadline bounds
// every read (or write) started while it is set, however many there are.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio_run.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace burrowd::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using common::Clock;
using common::Duration;

// Read and write time limits of one side (local or remote).
struct Timeouts {
  Duration Read{};
  Duration Write{};
};

// A TLS client context that trusts the platform's roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured).
common::Result<std::shared_ptr<ssl::context>> NewTLSContext();

class Conn {
 public:
  using TLSStream = ssl::stream<beast::tcp_stream>;

  // Dials addr (host:port) over TCP, then runs a TLS handshake that sends
  // name as the server name and checks the certificate for it. ctx firing
  // abandons the dial or the handshake.
  static common::Result<std::unique_ptr<Conn>> Dial(const common::Context& ctx, ssl::context& tls,
                                                    const std::string& addr, const std::string& name);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::io_context& Io() { return io_; }
  TLSStream& Stream() { return stream_; }

  void SetReadDeadline(std::optional<Clock::time_point> t) { readDeadline_ = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { writeDeadline_ = t; }
  // Applies the read or write deadline to the next operation on Stream().
  void ArmRead() { arm(readDeadline_); }
  void ArmWrite() { arm(writeDeadline_); }

  // One TLS write of the whole text, under the write deadline.
  common::Error Write(std::string_view text);

  // Safe from any thread: the connection is closed on its owner's thread, at
  // once if the owner is waiting on an operation, else before its next one.
  void Close();
  // Owner thread: fn also runs when Close takes effect (for other sockets
  // that the owner drives on Io()). Replaces an earlier one.
  void OnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  bool Closed() const { return closed_; }
  // Owner thread: closes now; the error of closing, if any.
  common::Error CloseNow();

 private:
  Conn(ssl::context& tls);
  void arm(std::optional<Clock::time_point> t);

  asio::io_context io_;
  TLSStream stream_;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
  std::function<void()> onClose_;
  bool closed_ = false;
};

// Sets the read (write) deadline to now + d, runs action and clears the
// deadline again on every way out.
template <class F>
auto WithReadTimeout(Conn& conn, Duration d, F&& action) {
  struct Reset {
    Conn& c;
    ~Reset() { c.SetReadDeadline(std::nullopt); }
  } reset{conn};
  conn.SetReadDeadline(Clock::now() + d);
  return action();
}

template <class F>
auto WithWriteTimeout(Conn& conn, Duration d, F&& action) {
  struct Reset {
    Conn& c;
    ~Reset() { c.SetWriteDeadline(std::nullopt); }
  } reset{conn};
  conn.SetWriteDeadline(Clock::now() + d);
  return action();
}

// Closes conn on the owner's thread; a failure is only logged (DEBUG).
void Close(Conn& conn, const common::Logger& logger);

// Go-like text of a socket error ("i/o timeout" for an expired deadline).
common::Error NetError(const boost::system::error_code& ec);

}  // namespace burrowd::connection
