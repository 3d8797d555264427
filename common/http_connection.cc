#include "common/http_connection.h"

#include <errno.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <limits>
#include <span>
#include <stdexcept>

#include "common/http_relay.h"

namespace common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Canned replies for requests that never reach a handler.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kFieldsTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
// A reply body up to this size is copied behind the head: one buffer is
// one plain send.
constexpr size_t kJoinedBody = 4096;
// A streamed body is received in pieces of this size.
constexpr size_t kPieceBytes = size_t(256) << 10;
// How long the last reply's connection reads and drops what still comes.
constexpr auto kLinger = std::chrono::seconds(2);

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The Date header changes once a second; each thread formats it that often.
const std::string& httpDate() {
  thread_local time_t formatted = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != formatted) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    formatted = now;
  }
  return text;
}

// The status line and the fields, as beast's serializer writes them.
void formatHead(const Response& res, std::string& out) {
  const unsigned v = res.version(), code = res.result_int();
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       char('0' + v / 10 % 10),
                       '.',
                       char('0' + v % 10),
                       ' ',
                       char('0' + code / 100 % 10),
                       char('0' + code / 10 % 10),
                       char('0' + code % 10),
                       ' '};
  std::string_view reason = res.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(res.result());
  out.assign(line, sizeof line);
  out.append(reason).append("\r\n");
  for (const auto& f : res) out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  out.append("\r\n");
}

}  // namespace

Connection::Connection(ConnectionHost& host, Socket sock, std::string address)
    : host_(host), sock_(std::move(sock)), timer_(sock_.get_executor()), address_(std::move(address)) {
  boost::system::error_code ec;
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

Connection::~Connection() { host_.Forget(this); }

// ---- Accepted: the first request head is awaited --------------------------

void Connection::Start() {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);  // lets reads and replies be tried at once
  if (host_.options.firstHeadTimeout.count() > 0) firstHeadBy_ = Clock::now() + host_.options.firstHeadTimeout;
  nextRequest(false);
}

void Connection::nextRequest(bool afterReply) {
  if (host_.stopping.load(std::memory_order_relaxed)) return end("server stopping");
  state_ = State::ReadingHead;
  parser_.emplace();
  parser_->header_limit(uint32_t(std::min<size_t>(host_.options.headerLimit, UINT32_MAX)));
  parser_->body_limit(host_.options.bodyLimit);
  chunked_ = false;
  bodyLeft_ = bodyRead_ = 0;
  headBy_ = Clock::time_point::max();
  if (buf_.size() > 0) {
    // The next head arrived with the last request.
    headBy_ = Clock::now() + host_.options.headTimeout;
    expiresAt(std::min(headBy_, firstHeadBy_));
    return parseHead();
  }
  if (buf_.capacity() > 16384) buf_.shrink_to_fit();  // an idle connection keeps little memory
  expiresAt(std::min(Clock::now() + host_.options.idleTimeout, firstHeadBy_));
  if (!afterReply) return readHead();
  // The client is most often still reading the reply: the read starts once
  // the handlers already due have run.
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->readHead(); });
}

// Asio tries the read at once and, when the socket is empty, waits for its
// event without changing what the reactor watches.
void Connection::readHead() {
  size_t room = std::clamp<size_t>(buf_.capacity() - buf_.size(), 4096, 65536);
  sock_.async_read_some(buf_.prepare(room),
                        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onHeadRead(ec, n); });
}

void Connection::onHeadRead(beast::error_code ec, size_t n) {
  // A client gone or silent too long gets nothing.
  if (ec) return end(ec == asio::error::eof ? "closed by the client" : ec.message());
  buf_.commit(n);
  parseHead();
}

void Connection::parseHead() {
  beast::error_code ec;
  size_t used = 0;
  try {
    used = parser_->put(buf_.data(), ec);
  } catch (const std::length_error&) {
    // A field name or value longer than the message can hold.
    return refuse(kFieldsTooLarge);
  } catch (const std::exception&) {
    return refuse(kBadRequest);
  }
  buf_.consume(used);
  if (ec == bhttp::error::need_more) {
    // The whole head from its first byte; a head that arrives in one piece
    // never needs the timer.
    if (headBy_ == Clock::time_point::max()) {
      headBy_ = Clock::now() + host_.options.headTimeout;
      expiresAt(std::min(headBy_, firstHeadBy_));
    }
    return readHead();
  }
  bool tooLarge = ec == bhttp::error::body_limit;  // a declared length past the limit comes with the head
  if (tooLarge) ec = {};
  if (ec) return refuse(kBadRequest);
  // A body whose framing is not understood must not be taken for none.
  if (int status = TransferCodingStatusOf(parser_->get())) return refuse(status == 501 ? kNotImplemented : kBadRequest);
  firstHeadBy_ = Clock::time_point::max();
  onHead(tooLarge);
}

// ---- A head has arrived: the gate decides whether to go on ----------------

void Connection::onHead(bool tooLarge) {
  auto& p = *parser_;
  // A declared length past the limit is refused before the parser counts the
  // head done (so its length must not be asked); that body is never read.
  chunked_ = !tooLarge && !p.is_done() && !p.content_length();
  bodyLeft_ = tooLarge ? std::numeric_limits<size_t>::max() : p.is_done() ? 0 : size_t(p.content_length().value_or(0));
  ex_ = std::make_unique<Exchange>();
  // A chunked body still goes through the parser, which keeps its own
  // message; the gate and the handler see a copy of the head until it ends.
  ex_->req = chunked_ ? Request(p.get().base()) : p.release();
  ex_->bodyTooLarge = tooLarge;
  ex_->ctx = host_.base;
  ex_->remoteAddr = remote_;
  std::string_view target = ex_->req.target();
  size_t q = target.find('?');
  ex_->path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) ex_->rawQuery = std::string(target.substr(q + 1));
  ex_->res.version(ex_->req.version());
  ex_->res.result(200);
  keepAlive_ = ex_->req.keep_alive() && !tooLarge;

  if (!host_.options.gate) return afterGate(Admit::Pass);
  Admit admit = runGate(false);
  if (admit != Admit::Blocking) return afterGate(admit);
  state_ = State::Gating;
  expiresNever();
  bool queued = onWorker([](Connection& c) {
    Admit a = c.runGate(true);
    return [a](Connection& c) { c.afterGate(a); };
  });
  if (!queued) serviceUnavailable();
}

Admit Connection::runGate(bool mayBlock) {
  try {
    Admit a = host_.options.gate(*ex_, mayBlock);
    return a == Admit::Blocking && mayBlock ? Admit::Pass : a;
  } catch (const std::exception& e) {
    host_.options.logger.Debug("http gate failed", {{"remote", remote_}, {"err", e.what()}});
    internalError();
    return Admit::Reply;
  }
}

void Connection::afterGate(Admit admit) {
  if (admit == Admit::Reply) return reply();
  if (ex_->bodyTooLarge || (bodyLeft_ == 0 && !chunked_)) return dispatch();
  state_ = State::ReadingBody;
  if (ieq(ex_->req[bhttp::field::expect], "100-continue")) {
    // Only now, with the request admitted, is the client told to send.
    expiresAfter(host_.options.bodyTimeout);
    return asio::async_write(sock_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end(ec.message());
      self->startBody();
    });
  }
  startBody();
}

// ---- The body: whole into the request, into the pipe, or chunked ----------

void Connection::startBody() {
  if (chunked_) {
    parser_->eager(true);
    return readBody();
  }
  const size_t buffered = std::min(buf_.size(), bodyLeft_);
  if (ex_->streamBody) {
    // The handler runs on a worker now and reads the body through the pipe
    // while this thread fills it.
    auto resume = [weak = weak_from_this(), exec = sock_.get_executor()] {
      asio::post(exec, [weak] {
        if (auto self = weak.lock(); self && self->state_ != State::Closed) self->readBody();
      });
    };
    pipe_ = std::make_shared<BodyPipe>(bodyLeft_, std::move(resume));
    ex_->bodyPipe = pipe_;
    bool queued = onWorker([](Connection& c) {
      c.runHandler();
      return [](Connection& c) { c.onHandlerDone(); };
    });
    if (!queued) {
      ex_->bodyPipe = nullptr;
      pipe_ = nullptr;
      return serviceUnavailable();
    }
    bodyLeft_ -= buffered;
    bool more = pipe_->Push(std::string(static_cast<const char*>(buf_.data().data()), buffered), bodyLeft_ == 0);
    buf_.consume(buffered);
    if (more || bodyLeft_ == 0) return readBody();
    expiresNever();  // resumed when the handler has read
    return;
  }
  // A body of known length goes straight into the message: one allocation
  // of the final size, no zero-fill and no pass through the read buffer.
  std::string& body = ex_->req.body();
  // Reserved first: libstdc++ 12's resize_and_overwrite sets a wrong size
  // when it has to grow the string itself.
  body.reserve(bodyLeft_);
  body.resize_and_overwrite(bodyLeft_, [&](char* p, size_t n) {
    asio::buffer_copy(asio::buffer(p, buffered), buf_.data());
    return n;
  });
  buf_.consume(buffered);
  bodyRead_ = buffered;
  bodyLeft_ -= buffered;
  readBody();
}

void Connection::readBody() {
  if (chunked_) {
    while (buf_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::exception&) {
        return refuse(kBadRequest);
      }
      buf_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        // The rest of a body past the limit stays unread.
        ex_->bodyTooLarge = true;
        keepAlive_ = false;
        break;
      }
      if (ec) return end("bad chunked body: " + ec.message());
    }
    if (ex_->bodyTooLarge || parser_->is_done()) {
      ex_->req = parser_->release();
      return bodyDone();
    }
    expiresAfter(host_.options.bodyTimeout);
    return sock_.async_read_some(buf_.prepare(65536), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->end(ec.message());
      self->buf_.commit(n);
      self->readBody();
    });
  }
  if (bodyLeft_ == 0) return bodyDone();
  expiresAfter(host_.options.bodyTimeout);  // from the last byte that came
  asio::mutable_buffer room;
  std::shared_ptr<std::string> piece;
  if (pipe_) {
    piece = std::make_shared<std::string>();
    const size_t want = std::min(bodyLeft_, kPieceBytes);
    piece->resize_and_overwrite(want, [](char*, size_t n) { return n; });
    room = asio::buffer(piece->data(), want);
  } else {
    room = asio::buffer(ex_->req.body().data() + bodyRead_, bodyLeft_);
  }
  sock_.async_read_some(room, [self = shared_from_this(), piece](beast::error_code ec, size_t n) {
    if (ec) return self->end(ec.message());  // a streaming handler's next read fails
    self->bodyLeft_ -= n;
    if (!piece) {
      self->bodyRead_ += n;
      return self->readBody();
    }
    piece->resize(n);
    if (self->pipe_->Push(std::move(*piece), self->bodyLeft_ == 0) || self->bodyLeft_ == 0) return self->readBody();
    // The pipe is full: resumed when the handler has read; the time a handler
    // behind takes is not the client's.
    self->expiresNever();
  });
}

void Connection::bodyDone() {
  if (!pipe_) return dispatch();
  // A streamed body: the handler is still at work, or has already returned.
  if (state_ == State::Writing) return reply();
  state_ = State::Handling;
  expiresNever();
}

// ---- The handler runs, here or on a worker --------------------------------

void Connection::dispatch() {
  state_ = State::Handling;
  expiresNever();
  bool here = false;
  try {
    here = host_.options.runInline && host_.options.runInline(*ex_);
  } catch (const std::exception& e) {
    host_.options.logger.Debug("http inline policy failed", {{"err", e.what()}});
  }
  if (here) {
    runHandler();
    return reply();
  }
  if (ex_->watchClient) {
    auto [ctx, cancel] = WithCancel(ex_->ctx);
    ex_->ctx = std::move(ctx);
    clientGone_ = std::move(cancel);
    watchClient();
  }
  bool queued = onWorker([](Connection& c) {
    c.runHandler();
    return [](Connection& c) { c.reply(); };
  });
  if (!queued) serviceUnavailable();
}

// While the handler runs, the client's leaving is seen without reading what
// it sends: a peek that finds the end of the stream (or an error) fires the
// handler's ctx; bytes (the next request, pipelined) end the watch and stay
// for the next head read.
void Connection::watchClient() {
  if (buf_.size() > 0) return;  // the next request is already here
  char byte;
  ssize_t n = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch = watch_](beast::error_code ec) {
      if (!ec && watch == self->watch_ && self->state_ == State::Handling) self->watchClient();
    });
  }
  clientGone_();
}

// The handler is done: a watch still waiting ends.
void Connection::stopWatching() {
  if (!clientGone_) return;
  clientGone_ = nullptr;
  ++watch_;
  boost::system::error_code ignored;
  sock_.cancel(ignored);  // while a handler runs, the watch is the socket's only wait
}

void Connection::onHandlerDone() {
  if (state_ == State::Closed) return;
  if (state_ == State::Handling) return reply();
  // The body still arrives: the rest is read and dropped before the reply.
  state_ = State::Writing;
  if (pipe_->Drop()) readBody();
}

void Connection::runHandler() {
  try {
    host_.handler(*ex_);
  } catch (const std::exception& e) {
    // Whatever a handler throws ends this request, never the process.
    host_.options.logger.Debug("http handler failed", {{"remote", remote_}, {"path", ex_->path}, {"err", e.what()}});
    internalError();
  }
}

template <class Fn>
bool Connection::onWorker(Fn fn) {
  return host_.pool.Post([self = shared_from_this(), fn]() mutable {
    auto then = fn(*self);
    auto exec = self->sock_.get_executor();
    asio::post(exec, [self = std::move(self), then]() mutable { then(*self); });
  });
}

void Connection::internalError() {
  ex_->res = Response();
  ex_->res.version(ex_->req.version());
  WriteText(ex_->res, 500, "500 Internal Server Error\n");
  keepAlive_ = false;
}

void Connection::serviceUnavailable() {
  ex_->res = Response();
  ex_->res.version(ex_->req.version());
  WriteText(ex_->res, 503, "503 Service Unavailable\n");
  keepAlive_ = false;
  reply();
}

// Body bytes still on the wire cannot be told from the next request.
bool Connection::bodyLeftUnread() const { return chunked_ ? !parser_->is_done() : bodyLeft_ > 0; }

// ---- The reply: its head and body, written at once when the socket takes it

void Connection::reply() {
  state_ = State::Writing;
  stopWatching();
  // A value with a line break would end the head early or add fields of its
  // own: such a reply is never sent.
  if (!FieldsAreSafe(ex_->res)) internalError();
  auto& res = ex_->res;
  res.set(bhttp::field::date, httpDate());
  const unsigned status = res.result_int();
  if (status < 200 || status == 204 || status == 304) {
    res.body().clear();
    res.erase(bhttp::field::content_length);
  } else {
    if (!res.body().empty() && res.find(bhttp::field::content_type) == res.end())
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    // A handler may ask for chunked framing; otherwise the length is known.
    if (ex_->bodySource)
      res.content_length(ex_->bodySource->length);
    else if (!res.chunked())
      res.content_length(res.body().size());
  }
  if (bodyLeftUnread() || host_.stopping.load(std::memory_order_relaxed)) keepAlive_ = false;
  res.keep_alive(keepAlive_);
  formatHead(res, head_);
  const bool headOnly = ex_->req.method() == bhttp::verb::head;
  body_ = headOnly || ex_->bodySource ? std::string_view() : std::string_view(res.body());
  sourceLeft_ = ex_->bodySource && !headOnly ? ex_->bodySource->length : 0;
  chunkHead_.clear();
  chunkTail_ = {};
  if (res.chunked() && !headOnly && !ex_->bodySource) {
    // The whole body as one chunk, then the last chunk.
    if (!body_.empty()) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
      chunkHead_.assign(size, size_t(n));
      chunkTail_ = kLastChunk;
    } else {
      chunkTail_ = kLastChunk.substr(2);
    }
  }
  // A small body joins the head: one buffer is one plain send.
  if (body_.size() <= kJoinedBody) {
    head_.append(chunkHead_).append(body_).append(chunkTail_);
    body_ = chunkTail_ = {};
    chunkHead_.clear();
  }
  sent_ = 0;
  write();
}

// Most replies fit the socket's buffer: written at once, they need no timer
// and no trip through the event loop.
void Connection::write() {
  beast::error_code ec;
  for (;;) {
    const std::array<asio::const_buffer, 5> parts = {asio::buffer(head_), asio::buffer(chunkHead_), asio::buffer(body_),
                                                     asio::buffer(chunkTail_), asio::buffer(piece_)};
    const size_t total = asio::buffer_size(parts);
    while (sent_ < total) {
      std::array<asio::const_buffer, 5> rest;
      size_t k = 0, skip = sent_;
      for (const auto& b : parts) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest[k++] = b + skip;
        skip = 0;
      }
      // One buffer goes by send(), which is cheaper than sendmsg().
      size_t n = k == 1 ? sock_.send(rest[0], 0, ec) : sock_.send(std::span(rest.data(), k), 0, ec);
      if (ec) break;
      sent_ += n;
    }
    if (ec || sourceLeft_ == 0 || !nextPiece()) break;
  }
  if (state_ == State::Closed) return;
  if (!ec) return onWritten();
  if (ec != asio::error::would_block && ec != asio::error::try_again) return end(ec.message());
  expiresAfter(host_.options.bodyTimeout);
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->end(ec.message());
    self->write();
  });
}

// What is in the buffers has been sent: the next piece of the body comes
// from its source. False when the source fails or ends early.
bool Connection::nextPiece() {
  constexpr size_t kSourcePiece = size_t(256) << 10;
  head_.clear();
  chunkHead_.clear();
  body_ = chunkTail_ = {};
  sent_ = 0;
  const size_t want = size_t(std::min<uint64_t>(sourceLeft_, kSourcePiece));
  piece_.resize_and_overwrite(want, [](char*, size_t n) { return n; });
  Result<size_t> n = size_t(0);
  try {
    n = ex_->bodySource->read(piece_.data(), want);
  } catch (const std::exception& e) {
    n = common::Fail(Error::New(e.what()));
  }
  if (!n || *n == 0 || *n > want) {
    end("reply body source failed: " + (n ? std::string("ended early") : n.error().Message()));
    return false;
  }
  piece_.resize(*n);
  sourceLeft_ -= *n;
  return true;
}

void Connection::onWritten() {
  ex_.reset();  // what the handler held until the reply was sent goes with it
  pipe_.reset();
  if (piece_.capacity() > 0) std::string().swap(piece_);
  body_ = chunkTail_ = {};
  if (!keepAlive_) return linger(bodyLeftUnread() || buf_.size() > 0);
  nextRequest(true);
}

// ---- Endings ----------------------------------------------------------------

// Answers a head that cannot be served and closes the connection.
void Connection::refuse(std::string_view canned) {
  state_ = State::Writing;
  expiresAfter(host_.options.bodyTimeout);
  asio::async_write(sock_, asio::buffer(canned), [self = shared_from_this(), canned](beast::error_code ec, size_t) {
    if (ec) return self->end(ec.message());
    self->host_.options.logger.Debug("http request refused",
                                     {{"remote", self->remote_}, {"reply", canned.substr(9, canned.find('\r') - 9)}});
    self->linger(true);  // whatever follows the head is dropped
  });
}

// Ends the connection after its last reply. Bytes the client is still
// sending (a refused body) are read and dropped for a short while, so that
// closing does not reset the connection before the client has read the
// reply.
void Connection::linger(bool drain) {
  if (!drain) return end("reply sent, not kept alive");
  state_ = State::Lingering;
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  expiresAfter(kLinger);
  this->drain();
}

void Connection::drain() {
  buf_.clear();
  sock_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->end("reply sent, not kept alive");
    self->drain();
  });
}

void Connection::end(std::string_view why) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (pipe_) pipe_->Fail();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  timer_.cancel();
  armedFor_ = Clock::time_point::max();
  if (host_.options.logger.Enabled(Level::Debug))
    host_.options.logger.Debug("http connection closed", {{"remote", remote_}, {"reason", why}});
}

void Connection::StopIfIdle() {
  if (state_ == State::ReadingHead || state_ == State::Lingering) end("server stopping");
}

void Connection::ForceClose() { end("server closed"); }

// ---- Deadlines ----------------------------------------------------------------

void Connection::expiresAt(Clock::time_point t) {
  deadline_ = t;
  if (t >= armedFor_) return;
  armedFor_ = t;
  timer_.expires_at(t);  // a wait already armed ends with operation_aborted
  // The wait does not keep the connection: one that has ended goes at once.
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock()) self->onTimer(ec);
  });
}

void Connection::onTimer(beast::error_code ec) {
  if (ec) return;  // replaced by an earlier deadline, or the connection closed
  armedFor_ = Clock::time_point::max();
  if (state_ == State::Closed || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) return end("deadline passed");
  expiresAt(deadline_);
}

}  // namespace common::http
