#include "burrowd/app/internal/connection/connection.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

namespace burrowd::connection {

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
  if (ec == beast::error::timeout) return Error::New("i/o timeout");
  return Error::New(ec.message());
}

Conn::Conn(ssl::context& tls) : stream_(io_, tls) {}

Conn::~Conn() = default;

void Conn::arm(std::optional<Clock::time_point> t) {
  auto& tcp = beast::get_lowest_layer(stream_);
  if (t) tcp.expires_at(*t);
  else tcp.expires_never();
}

void Conn::Close() {
  asio::post(io_, [this] { CloseNow(); });
}

Error Conn::CloseNow() {
  if (closed_) return Error();
  closed_ = true;
  if (onClose_) onClose_();
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.close(ec);
  return ec ? NetError(ec) : Error();
}

Error Conn::Write(std::string_view text) {
  if (closed_) return Error::New("use of closed network connection");
  ArmWrite();
  auto r = common::RunOp(io_, [&](auto h) { asio::async_write(stream_, asio::buffer(text.data(), text.size()), h); });
  return r.ec ? NetError(r.ec) : Error();
}

common::Result<std::unique_ptr<Conn>> Conn::Dial(const common::Context& ctx, ssl::context& tls,
                                                 const std::string& addr, const std::string& name) {
  std::unique_ptr<Conn> c(new Conn(tls));
  auto cancel = ctx.OnDone([p = c.get()] { p->Close(); });
  auto dialErr = [&](const std::string& what) {
    return Fail(Error::Wrap("dial remote addr error: %w", Error::New("dial tcp " + addr + ": " + what)));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return dialErr("missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  asio::ip::tcp::resolver resolver(c->io_);
  asio::ip::tcp::resolver::results_type endpoints;
  auto r = common::RunOp(c->io_, [&](auto h) {
    resolver.async_resolve(host, port, [&endpoints, h](boost::system::error_code ec, auto results) mutable {
      endpoints = std::move(results);
      h(ec);
    });
  });
  if (!r.ec && c->closed_) r.ec = asio::error::operation_aborted;
  if (r.ec) return dialErr("lookup " + host + ": " + r.ec.message());
  auto& tcp = beast::get_lowest_layer(c->stream_);
  tcp.expires_never();
  r = common::RunOp(c->io_, [&](auto h) {
    tcp.async_connect(endpoints, [h](boost::system::error_code ec, const auto&) mutable { h(ec); });
  });
  if (!r.ec && c->closed_) r.ec = asio::error::operation_aborted;
  if (r.ec) return dialErr("connect: " + r.ec.message());
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));

  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  if (ec) SSL_set_tlsext_host_name(c->stream_.native_handle(), name.c_str());  // no SNI for IP literals
  c->stream_.set_verify_mode(ssl::verify_peer);
  c->stream_.set_verify_callback(ssl::host_name_verification(name));
  r = common::RunOp(c->io_, [&](auto h) { c->stream_.async_handshake(ssl::stream_base::client, h); });
  if (!r.ec && c->closed_) r.ec = asio::error::operation_aborted;
  if (r.ec) return Fail(Error::Wrap("tls handshake error: %w", NetError(r.ec)));
  cancel.Reset();
  // A close posted after the handshake finished belongs to the next owner.
  return c;
}

void Close(Conn& conn, const common::Logger& logger) {
  if (auto err = conn.CloseNow()) logger.Debug("failed to close net connection", {{"err", err}});
}

}  // namespace burrowd::connection
