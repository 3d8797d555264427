#include "burrowd/app/internal/client/stream.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>

#include "burrowd/app/internal/message/message.h"
#include "common/http_relay.h"

namespace burrowd::client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using common::Clock;
using common::Error;
using connection::NetError;

const Error ErrServerSentShutdown = Error::New("server sent shutdown");
const Error ErrServerForbidden = Error::New("server forbidden");

namespace {

constexpr size_t kStartLen = message::ServerPrefix.size();  // 14
constexpr size_t kReadBuf = 4096;
constexpr size_t kCommandMax = 1024;
constexpr size_t kHeadLimit = size_t(1) << 20;
constexpr size_t kBodyChunk = size_t(64) << 10;

// Runs one step of an exchange. What a parser throws at odd input (a field
// longer than a message can hold) ends this stream with an error, never the
// process.
template <class F>
Error guarded(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

bool isEOF(const boost::system::error_code& ec) {
  // A peer that closes without a TLS close_notify ends the stream all the same.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream;
}

}  // namespace

stream::stream(std::unique_ptr<connection::Conn> remoteConn, LocalAddr localAddr,
               std::shared_ptr<LocalTransport> localTransport, common::Logger logger,
               connection::Timeouts remoteTimeouts, connection::Timeouts localTimeouts)
    : remoteConn_(std::move(remoteConn)),
      localAddr_(std::move(localAddr)),
      localTransport_(std::move(localTransport)),
      logger_(std::move(logger)),
      remoteTimeouts_(remoteTimeouts),
      localTimeouts_(localTimeouts),
      lastPing_(Clock::now()),
      lastRequest_(lastPing_),
      buf_(kHeadLimit),
      bodyBuf_(new char[kBodyChunk]) {
  // Beast reads a body into what the buffer has room for (at least 512
  // bytes); the parser empties it after each read, so without room reserved
  // up front a large body would cross in 512-byte reads and TLS records.
  buf_.reserve(kBodyChunk);
  localBuf_.reserve(kBodyChunk);
}

void stream::savePingTime() {
  std::lock_guard lk(lastPingMU_);
  lastPing_ = Clock::now();
}

void stream::saveRequestTime() {
  std::lock_guard lk(lastRequestMU_);
  lastRequest_ = Clock::now();
}

Clock::time_point stream::lastPingTime() const {
  std::lock_guard lk(lastPingMU_);
  return lastPing_;
}

Clock::time_point stream::lastRequestTime() const {
  std::lock_guard lk(lastRequestMU_);
  return lastRequest_;
}

Error stream::run(const common::Context& s3, const std::string& clientID) {
  auto& conn = *remoteConn_;
  stop_ = &s3;
  // Closing the stream also ends a local exchange in flight.
  conn.OnClose([this] {
    std::lock_guard lk(localMU_);
    if (local_) local_->Shutdown();
  });
  auto onStop = s3.OnDone([&conn] { conn.Close(); });
  auto err = connection::WithWriteTimeout(conn, remoteTimeouts_.Write,
                                          [&] { return conn.Write(message::Hello(clientID)); });
  if (err) {
    onStop.Reset();
    connection::Close(conn, logger_);
    return Error::Wrap("failed to send hello message: %w", err);
  }
  Error result = guarded([&] { return readLoop(); });
  onStop.Reset();
  if (s3.Done()) {
    result = Error();
  } else if (result) {
    logger_.Error("stream error", {{"err", result}});
  }
  connection::Close(conn, logger_);
  dropLocal();
  return result;
}

Error stream::takeLocal(bool* reused) {
  auto c = localTransport_->Get(*stop_, reused);
  if (!c) return c.error();
  std::lock_guard lk(localMU_);
  local_.emplace(std::move(*c));
  // A Close that came before the connection was set finds it here.
  if (remoteConn_->Closed()) local_->Shutdown();
  return Error();
}

void stream::dropLocal() {
  std::lock_guard lk(localMU_);
  local_.reset();
}

Error stream::readLoop() {
  auto& conn = *remoteConn_;
  for (;;) {
    while (buf_.size() < kStartLen) {
      boost::system::error_code ec;
      buf_.commit(conn.Stream().read_some(buf_.prepare(kReadBuf - buf_.size()), ec));
      if (ec && buf_.size() < kStartLen) {
        if (isEOF(ec)) {
          logger_.Debug("source closed");
          return Error();
        }
        return Error::Wrap("failed to read start buf: %w", NetError(ec));
      }
    }
    std::string_view start(static_cast<const char*>(buf_.data().data()), kStartLen);
    if (start == message::ServerPrefix) {
      auto err = processServerCommand();
      if (common::Is(err, ErrServerSentShutdown)) {
        logger_.Info("server sent shutdown");
        return Error();
      }
      if (err) return err;
      continue;
    }
    if (auto err = proxyReq()) return Error::Wrap("failed to proxy request: %w", err);
  }
}

Error stream::processServerCommand() {
  // What is buffered is the whole command: the server sends each with one
  // write and waits for the answer before sending anything else.
  size_t n = std::min(buf_.size(), kCommandMax);
  std::string text(static_cast<const char*>(buf_.data().data()), n);
  buf_.consume(n);
  logger_.Debug("got server message", {{"message", text}});
  if (text == message::Ping) {
    savePingTime();
    auto& conn = *remoteConn_;
    auto err = connection::WithWriteTimeout(conn, remoteTimeouts_.Write,
                                            [&] { return conn.Write(message::PingReply); });
    if (err) return Error::Wrap("failed to write ping response: %w", err);
    return Error();
  }
  if (text == message::Shutdown) return ErrServerSentShutdown;
  if (text == message::Forbidden) return ErrServerForbidden;
  return Error();
}

// One request on its way through: read from the tunnel server, answered by
// the local server.
struct stream::Exchange {
  http::request_parser<http::buffer_body> req;
  std::optional<http::response_parser<http::buffer_body>> res;
  bool isHead = false;
  bool requestHasBody = false;
};

Error stream::proxyReq() {
  auto& conn = *remoteConn_;
  logger_.Debug("got req, proxying");
  saveRequestTime();

  Exchange ex;
  if (auto err = guarded([&] { return readRequestHead(ex); }))
    return Error::Wrap("failed to read http request: %w", err);
  logger_.Debug("request is read");

  connection::DeadlineScope clear(conn, connection::DeadlineScope::Both);
  if (auto err = guarded([&] { return roundTrip(ex); })) {
    dropLocal();
    return Error::Wrap("failed to round trip request: %w", err);
  }
  logger_.Debug("response is received");

  if (auto err = guarded([&] { return relayResponse(ex); })) {
    dropLocal();
    return Error::Wrap("failed to write response: %w", err);
  }
  logger_.Debug("response sent back");
  recycleLocal(ex);
  return Error();
}

Error stream::readRequestHead(Exchange& ex) {
  auto& conn = *remoteConn_;
  ex.req.header_limit(kHeadLimit);
  ex.req.body_limit(boost::none);
  auto ec = connection::WithReadTimeout(conn, remoteTimeouts_.Read, [&] {
    boost::system::error_code ec;
    http::read_header(conn.Stream(), buf_, ex.req, ec);
    return ec;
  });
  if (ec) return NetError(ec);
  // A body in a coding that is not understood cannot be told from the next
  // message: the stream ends here rather than pass it on.
  if (common::http::TransferCodingStatusOf(ex.req.get()))
    return Error::New("unsupported transfer encoding: " + std::string(ex.req.get()[http::field::transfer_encoding]));

  // Only the scheme and host of the URL change. The local server is spoken
  // to in origin form, so an absolute target loses its scheme and host.
  auto& msg = ex.req.get();
  if (!msg.target().starts_with("/") && msg.target() != "*") {
    auto u = boost::urls::parse_absolute_uri(msg.target());
    if (!u) return Error::New("invalid request target");
    std::string target(u->encoded_path());
    if (target.empty()) target = "/";
    if (u->has_query()) target += "?" + std::string(u->encoded_query());
    if (!msg.count(http::field::host)) msg.set(http::field::host, u->encoded_host_and_port());
    msg.target(target);
  }
  if (!msg.count(http::field::host)) msg.set(http::field::host, localAddr_.hostPort);
  msg.version(11);
  ex.isHead = msg.method() == http::verb::head;
  ex.requestHasBody = !ex.req.is_done();
  return Error();
}

Error stream::roundTrip(Exchange& ex) {
  // The request body goes from the stream to the local server, then the
  // response head comes back. The limit runs from the last piece of the body
  // that moved: a long body from a slow client goes through, a stalled one
  // still ends.
  auto& conn = *remoteConn_;
  const auto limit = localTimeouts_.Write + remoteTimeouts_.Read;
  conn.SetReadDeadline(Clock::now() + limit);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (conn.Closed()) return Error::New("use of closed network connection");
    if (auto err = takeLocal(&reused)) return err;
    local_->SetWriteDeadline(Clock::now() + limit);
    auto ec = common::http::Relay(
        ex.req, bodyBuf_.get(), kBodyChunk,
        [&](auto& p) {
          const auto deadline = Clock::now() + limit;
          conn.SetReadDeadline(deadline);
          local_->SetWriteDeadline(deadline);
          boost::system::error_code e;
          http::read_some(conn.Stream(), buf_, p, e);
          return e;
        },
        [&](auto& sr, bool headOnly) { return common::http::WriteSerialized(*local_, sr, headOnly, writeBufs_); });
    if (!ec) ec = readResponseHead(ex);
    if (!ec) return Error();
    dropLocal();
    // A kept-alive connection that the server closed meanwhile fails before
    // any answer; a request without a body is simply sent again.
    if (reused && !ex.requestHasBody && attempt == 0 && (isEOF(ec) || ec == asio::error::connection_reset)) continue;
    return NetError(ec);
  }
}

boost::system::error_code stream::readResponseHead(Exchange& ex) {
  localBuf_.clear();
  local_->SetReadDeadline(Clock::now() + localTransport_->Opts().responseHeaderTimeout);
  // 1xx interim answers are skipped; the final response follows.
  for (;;) {
    ex.res.emplace();
    ex.res->header_limit(kHeadLimit);
    ex.res->body_limit(boost::none);
    if (ex.isHead) ex.res->skip(true);
    boost::system::error_code ec;
    http::read_header(*local_, localBuf_, *ex.res, ec);
    if (ec) return ec;
    unsigned status = ex.res->get().result_int();
    if (status < 100 || status >= 200 || status == 101) return ec;
  }
}

Error stream::relayResponse(Exchange& ex) {
  // The response goes back with the framing it had; a body delimited by the
  // end of the connection is chunked, so the stream stays usable.
  auto& conn = *remoteConn_;
  auto& out = ex.res->get();
  const bool headOnly = ex.res->is_done();
  if (!headOnly && !ex.res->chunked() && !ex.res->content_length()) out.chunked(true);
  out.version(11);
  // As for the request: the limit runs from the last piece that moved, so a
  // long body over a slow uplink goes through.
  const auto limit = remoteTimeouts_.Write + localTimeouts_.Read;
  conn.SetWriteDeadline(Clock::now() + limit);
  local_->SetReadDeadline(Clock::now() + limit);
  auto ec = common::http::Relay(
      *ex.res, bodyBuf_.get(), kBodyChunk,
      [&](auto& p) {
        const auto deadline = Clock::now() + limit;
        conn.SetWriteDeadline(deadline);
        local_->SetReadDeadline(deadline);
        boost::system::error_code e;
        http::read_some(*local_, localBuf_, p, e);
        return e;
      },
      [&](auto& sr, bool headOnly) { return common::http::WriteSerialized(conn.Stream(), sr, headOnly, writeBufs_); });
  if (ec) return NetError(ec);
  return Error();
}

void stream::recycleLocal(const Exchange& ex) {
  // The local connection goes back to the pool when both sides keep it
  // alive and nothing of another response is left in its buffer.
  std::optional<common::net::Socket> done;
  {
    std::lock_guard lk(localMU_);
    done.swap(local_);
  }
  if (ex.res->is_done() && ex.res->keep_alive() && ex.req.get().keep_alive() && localBuf_.size() == 0 &&
      !remoteConn_->Closed()) {
    done->SetReadDeadline(std::nullopt);
    done->SetWriteDeadline(std::nullopt);
    localTransport_->Put(std::move(*done));
  }
}

}  // namespace burrowd::client
