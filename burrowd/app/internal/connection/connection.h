// A TLS connection to the tunnel server, owned by one thread at a time, with
// read and write deadlines in the manner of plain sockets: a deadline bounds
// every read (or write) started while it is set, however many there are.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/net.h"

namespace burrowd::connection {

// Read and write time limits of one side (local or remote).
struct Timeouts {
  common::Duration Read{};
  common::Duration Write{};
};

// A TLS client context that trusts the platform's roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured).
common::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext();

class Conn {
 public:
  // Dials addr (host:port) over TCP, then runs a TLS handshake that sends
  // name as the server name and checks the certificate for it. ctx firing
  // abandons the dial or the handshake.
  static common::Result<std::unique_ptr<Conn>> Dial(const common::Context& ctx, boost::asio::ssl::context& tls,
                                                    const std::string& addr, const std::string& name);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Owner thread: reads and writes, under the deadlines.
  common::net::TlsStream& Stream() { return tls_; }

  void SetReadDeadline(std::optional<common::Clock::time_point> t) { tls_.Sock().SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<common::Clock::time_point> t) { tls_.Sock().SetWriteDeadline(t); }

  // One TLS write of the whole text, under the write deadline.
  common::Error Write(std::string_view text);

  // Safe from any thread: ends the connection's reads and writes at once,
  // a read or write in progress too; the owner closes it.
  void Close();
  // Runs when Close is called (on the caller's thread), for other
  // connections that must end with this one. Set before Close can be called.
  void OnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  bool Closed() const { return closed_; }
  // Owner thread: closes now; the error of closing, if any.
  common::Error CloseNow();

 private:
  Conn(SSL_CTX* tls, common::net::Socket sock) : tls_(tls, std::move(sock)) {}

  common::net::TlsStream tls_;
  std::function<void()> onClose_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> closing_ = false;
};

// Clears the chosen deadlines of a connection on every way out of a scope.
class DeadlineScope {
 public:
  enum Which { Read = 1, Write = 2, Both = Read | Write };
  DeadlineScope(Conn& conn, Which which) : conn_(conn), which_(which) {}
  ~DeadlineScope() {
    if (which_ & Read) conn_.SetReadDeadline(std::nullopt);
    if (which_ & Write) conn_.SetWriteDeadline(std::nullopt);
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Conn& conn_;
  Which which_;
};

// Sets the read (write) deadline to now + d, runs action and clears the
// deadline again on every way out.
template <class F>
auto WithReadTimeout(Conn& conn, common::Duration d, F&& action) {
  DeadlineScope scope(conn, DeadlineScope::Read);
  conn.SetReadDeadline(common::Clock::now() + d);
  return action();
}

template <class F>
auto WithWriteTimeout(Conn& conn, common::Duration d, F&& action) {
  DeadlineScope scope(conn, DeadlineScope::Write);
  conn.SetWriteDeadline(common::Clock::now() + d);
  return action();
}

// Closes conn on the owner's thread; a failure is only logged (DEBUG).
void Close(Conn& conn, const common::Logger& logger);

// The text of a socket error: "i/o timeout" for an expired deadline, else
// the system's text.
common::Error NetError(const boost::system::error_code& ec);

}  // namespace burrowd::connection
