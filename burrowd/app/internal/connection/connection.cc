/*
 * Opens, writes to and tears down TLS connections over TCP. Dial goes from splitting the address
 * through the TCP dial to the handshake, and hands back a connection only when all three succeed.
 * Close shuts the socket down without closing it, so it can end I/O that another thread is
 * running; CloseNow does the same and then closes the socket, which is for the owning thread.
 * After either, Write is refused.
 */
#include "burrowd/app/internal/connection/connection.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace burrowd::connection {

namespace ssl = boost::asio::ssl;
using common::Clock;
using common::Duration;
using common::Error;
using common::Fail;

common::Result<std::shared_ptr<ssl::context>> NewTLSContext() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("tls setup: ") + e.what()));
  }
}

Error NetError(const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) return Error::New("i/o timeout");
  return Error::New(ec.message());
}

void Conn::Close() {
  closed_ = true;
  // The callback runs once, whoever closes first.
  if (!closing_.exchange(true) && onClose_) onClose_();
  tls_.Sock().Shutdown();
}

Error Conn::CloseNow() {
  Close();
  tls_.Sock().Close();
  return Error();
}

Error Conn::Write(std::string_view text) {
  if (closed_) return Error::New("use of closed network connection");
  boost::system::error_code ec;
  tls_.Write(text.data(), text.size(), ec);
  return ec ? NetError(ec) : Error();
}

common::Result<std::unique_ptr<Conn>> Conn::Dial(const common::Context& ctx, ssl::context& tls, const std::string& addr,
                                                 const std::string& name) {
  auto dialErr = [&](const std::string& what) {
    return Fail(Error::Wrap("dial remote addr error: %w", Error::New("dial tcp " + addr + ": " + what)));
  };
  // The last colon is taken because an IPv6 host holds colons itself: "[::1]:443" splits into
  // "[::1]" and "443", and the brackets come off below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return dialErr("missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto sock = common::net::Dial(ctx, host, port, Duration::zero());
  if (!sock) return dialErr(sock.error().Message());
  std::unique_ptr<Conn> c(new Conn(tls.native_handle(), std::move(*sock)));
  boost::system::error_code ec;
  {
    // Calls Close rather than CloseNow, since this thread is still using the socket in the
    // handshake when the callback runs.
    auto cancel = ctx.OnDone([p = c.get()] { p->Close(); });
    ec = c->tls_.ClientHandshake(name);
  }
  // A stop that lands just as the handshake succeeds still fails the dial, because the callback
  // may already have shut the socket down.
  if (!ec && ctx.Done()) ec = boost::asio::error::operation_aborted;
  if (ec) return Fail(Error::Wrap("tls handshake error: %w", NetError(ec)));
  return c;
}

void Close(Conn& conn, const common::Logger& logger) {
  if (auto err = conn.CloseNow()) logger.Debug("failed to close net connection", {{"err", err}});
}

}  // namespace burrowd::connection
