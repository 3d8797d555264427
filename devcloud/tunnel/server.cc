#include "devcloud/tunnel/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "common/asio_run.h"

namespace devcloud::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using common::Clock;
using common::Error;
using common::OpResult;
using common::RunOp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHelloPrefix = "client_message id=";
constexpr std::string_view kPing = "server_message ping";
constexpr std::string_view kPingReply = "client_message ping ok";
constexpr size_t kHeadLimit = size_t(1) << 20;
constexpr size_t kChunk = size_t(64) << 10;
constexpr common::Duration kHandshakeTimeout = 10s;

Error netErr(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error::New("timeout");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream)
    return Error::New("EOF");
  return Error::New(ec.message());
}

// Copies a message whose head p has parsed from one side to the other.
template <bool isRequest, class Read, class Write>
boost::system::error_code relay(http::parser<isRequest, http::buffer_body>& p, char* buf, Read&& read,
                                Write&& write, const std::function<void(size_t)>& onRelayed) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  auto& body = p.get().body();
  if (p.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    return write(sr, true);
  }
  do {
    if (!p.is_done()) {
      body.data = buf;
      body.size = kChunk;
      auto ec = read(p);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
      // An empty buffer would go out as a chunk of size zero, which ends
      // a chunked body early.
      const size_t n = kChunk - body.size;
      body.data = n ? buf : nullptr;
      body.size = n;
      body.more = !p.is_done();
      if (n == 0 && body.more) continue;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    const size_t pieceSize = body.size;
    auto ec = write(sr, false);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
    if (onRelayed && pieceSize) onRelayed(pieceSize);
  } while (!p.is_done() && !sr.is_done());
  return {};
}

}  // namespace

// One TLS stream of a box. Only the task holding it drives its io.
struct Stream {
  // Room for a whole chunk, so a body crosses in large reads (Beast reads
  // into what the buffer has room for, down to 512 bytes).
  explicit Stream(ssl::context& tls) : stream(io, tls) { buf.reserve(kChunk); }
  template <class Init>
  OpResult run(common::Duration timeout, Init&& init) {
    if (dead) return OpResult{asio::error::bad_descriptor, 0};
    beast::get_lowest_layer(stream).expires_after(timeout);
    return RunOp(io, std::forward<Init>(init));
  }
  void close() {
    dead = true;
    beast::get_lowest_layer(stream).close();
  }
  // False when the client has closed it (or sent something unasked).
  bool alive() {
    if (dead) return false;
    char c;
    ssize_t n = ::recv(beast::get_lowest_layer(stream).socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::io_context io;
  ssl::stream<beast::tcp_stream> stream;
  std::string box;
  beast::flat_buffer buf{kHeadLimit};
  bool dead = false;
  std::unique_ptr<char[]> chunk{new char[kChunk]};
};

Server::Server(Options options)
    : opts_(std::move(options)), tunnelAcceptor_(acceptIo_), publicAcceptor_(acceptIo_) {
  std::tie(stop_, cancel_) = common::WithCancel(common::Context());
}

Server::~Server() { Stop(); }

namespace {

Error listen(tcp::acceptor& a, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error::New("bad listen address " + host);
  tcp::endpoint ep(addr, port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("listen " + host + ":" + std::to_string(port) + ": " + ec.message());
  return Error();
}

}  // namespace

Error Server::ListenTunnel(const std::string& host, uint16_t port) {
  try {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_->use_certificate_chain_file(opts_.certFile);
    tls_->use_private_key_file(opts_.keyFile, ssl::context::pem);
  } catch (const std::exception& e) {
    return Error::New(std::string("tls setup: ") + e.what());
  }
  return listen(tunnelAcceptor_, host, port);
}

Error Server::ListenPublic(const std::string& host, uint16_t port) { return listen(publicAcceptor_, host, port); }

uint16_t Server::TunnelPort() const {
  boost::system::error_code ec;
  return tunnelAcceptor_.local_endpoint(ec).port();
}

uint16_t Server::PublicPort() const {
  boost::system::error_code ec;
  return publicAcceptor_.local_endpoint(ec).port();
}

template <class F>
void Server::spawn(F&& f) {
  tasks_.Add();
  std::thread([this, f = std::forward<F>(f)]() mutable {
    f();
    tasks_.Done();
  }).detach();
}

void Server::Start() {
  if (tunnelAcceptor_.is_open()) acceptTunnel();
  if (publicAcceptor_.is_open()) acceptPublic();
  acceptThread_ = std::thread([this] { acceptIo_.run(); });
  if (opts_.pingInterval.count() > 0) pingThread_ = std::thread([this] { pingLoop(); });
}

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cancel_();
  cv_.notify_all();
  asio::post(acceptIo_, [this] {
    boost::system::error_code ec;
    tunnelAcceptor_.close(ec);
    publicAcceptor_.close(ec);
  });
  if (acceptThread_.joinable()) acceptThread_.join();
  if (pingThread_.joinable()) pingThread_.join();
  // Streams and public connections in use are closed by their holders'
  // threads; the posted closes wake them.
  {
    std::lock_guard lk(mu_);
    for (auto& w : all_) {
      if (auto st = w.lock()) asio::post(st->io, [p = st.get()] { p->close(); });
    }
    for (auto& [id, close] : publicClosers_) close();
  }
  tasks_.Wait();
  std::lock_guard lk(mu_);
  idle_.clear();
  all_.clear();
}

void Server::acceptTunnel() {
  tunnelAcceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (tunnelAcceptor_.is_open() && !stop_.Done()) acceptTunnel();
      return;
    }
    auto protocol = sock.local_endpoint(ec).protocol();
    int fd = sock.release(ec);
    if (!ec) spawn([this, fd, protocol] { serveTunnelConn(fd, protocol); });
    acceptTunnel();
  });
}

void Server::acceptPublic() {
  publicAcceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (publicAcceptor_.is_open() && !stop_.Done()) acceptPublic();
      return;
    }
    auto protocol = sock.local_endpoint(ec).protocol();
    int fd = sock.release(ec);
    if (!ec) spawn([this, fd, protocol] { servePublicConn(fd, protocol); });
    acceptPublic();
  });
}

void Server::serveTunnelConn(int fd, tcp protocol) {
  {
    std::lock_guard lk(mu_);
    if (refuse_ > 0 || stopped_) {
      if (refuse_ > 0) --refuse_;
      ::close(fd);
      return;
    }
  }
  auto st = std::make_shared<Stream>(*tls_);
  boost::system::error_code ec;
  beast::get_lowest_layer(st->stream).socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  beast::get_lowest_layer(st->stream).socket().set_option(tcp::no_delay(true), ec);
  auto r = st->run(kHandshakeTimeout, [&](auto h) { st->stream.async_handshake(ssl::stream_base::server, h); });
  if (r.ec) return;
  // The hello comes with one write, so one read gets it whole.
  r = st->run(kHandshakeTimeout, [&](auto h) { st->stream.async_read_some(st->buf.prepare(4096), h); });
  st->buf.commit(r.bytes);
  if (r.ec) return;
  std::string hello(static_cast<const char*>(st->buf.data().data()), st->buf.size());
  st->buf.consume(st->buf.size());
  if (!hello.starts_with(kHelloPrefix) || hello.size() == kHelloPrefix.size()) return;
  st->box = hello.substr(kHelloPrefix.size());
  if (opts_.sendConnected) {
    std::string_view msg = "server_message connected";
    r = st->run(opts_.ioTimeout, [&](auto h) { asio::async_write(st->stream, asio::buffer(msg), h); });
    if (r.ec) return;
  }
  std::lock_guard lk(mu_);
  hellos_.push_back(hello);
  if (stopped_) return;
  ++live_[st->box];
  idle_[st->box].push_back(st);
  std::erase_if(all_, [](const auto& w) { return w.expired(); });
  all_.push_back(st);
  cv_.notify_all();
}

std::shared_ptr<Stream> Server::takeStream(const std::string& boxID, common::Duration timeout, bool requestIfNone) {
  const auto deadline = Clock::now() + timeout;
  bool requested = false;
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_) return nullptr;
    auto& q = idle_[boxID];
    while (!q.empty()) {
      auto st = q.back();
      q.pop_back();
      if (st->alive()) return st;
      --live_[boxID];
    }
    if (requestIfNone && !requested && live_[boxID] == 0 && opts_.requestConnection) {
      requested = true;
      lk.unlock();
      opts_.requestConnection(boxID);
      lk.lock();
      continue;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_[boxID].empty()) return nullptr;
  }
}

void Server::giveBack(const std::shared_ptr<Stream>& st) {
  if (st->dead || st->buf.size() != 0) {
    drop(st);
    return;
  }
  std::lock_guard lk(mu_);
  if (stopped_) return;
  idle_[st->box].push_back(st);
  cv_.notify_all();
}

void Server::drop(const std::shared_ptr<Stream>& st) {
  st->close();
  std::lock_guard lk(mu_);
  --live_[st->box];
  cv_.notify_all();
}

void Server::pingLoop() {
  common::Ticker ticker(opts_.pingInterval);
  while (ticker.Wait(stop_)) {
    std::vector<std::weak_ptr<Stream>> idle;
    {
      std::lock_guard lk(mu_);
      for (auto& [box, q] : idle_) idle.insert(idle.end(), q.begin(), q.end());
    }
    for (auto& w : idle) {
      std::shared_ptr<Stream> st;
      {
        std::lock_guard lk(mu_);
        auto sp = w.lock();
        if (!sp) continue;
        auto& q = idle_[sp->box];
        auto it = std::find(q.begin(), q.end(), sp);
        if (it == q.end()) continue;  // taken meanwhile
        q.erase(it);
        st = sp;
      }
      auto r = st->run(opts_.ioTimeout, [&](auto h) { asio::async_write(st->stream, asio::buffer(kPing), h); });
      std::string reply;
      const auto until = Clock::now() + opts_.pingReplyTimeout;
      while (!r.ec && reply.size() < kPingReply.size() && Clock::now() < until) {
        r = st->run(until - Clock::now(), [&](auto h) { st->stream.async_read_some(st->buf.prepare(64), h); });
        st->buf.commit(r.bytes);
        reply.append(static_cast<const char*>(st->buf.data().data()), st->buf.size());
        st->buf.consume(st->buf.size());
      }
      if (reply != kPingReply) st->close();
      giveBack(st);
    }
  }
}

// --- leases -----------------------------------------------------------------

common::Result<std::unique_ptr<Server::Lease>> Server::Take(const std::string& boxID, common::Duration timeout) {
  auto st = takeStream(boxID, timeout, false);
  if (!st) return common::Fail(Error::New("no idle stream of box " + boxID));
  return std::unique_ptr<Lease>(new Lease(this, st));
}

Server::Lease::~Lease() { server_->giveBack(st_); }

void Server::Lease::Close() { st_->close(); }

Error Server::Lease::Write(std::string_view bytes) {
  auto r = st_->run(60s, [&](auto h) { asio::async_write(st_->stream, asio::buffer(bytes.data(), bytes.size()), h); });
  return r.ec ? netErr(r.ec) : Error();
}

common::Result<std::string> Server::Lease::Read(common::Duration timeout) {
  if (st_->buf.size() == 0) {
    if (st_->dead) return common::Fail(Error::New("EOF"));
    // Waiting in vain must leave the stream usable, so the read is
    // cancelled rather than the connection closed.
    auto& tcp = beast::get_lowest_layer(st_->stream);
    tcp.expires_never();
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(st_->io, timeout);
    timer.async_wait([timedOut, sock = &tcp.socket()](boost::system::error_code ec) {
      if (ec) return;
      *timedOut = true;
      sock->cancel(ec);
    });
    auto r = RunOp(st_->io, [&](auto h) { st_->stream.async_read_some(st_->buf.prepare(64 << 10), h); });
    timer.cancel();
    st_->buf.commit(r.bytes);
    if (r.ec && st_->buf.size() == 0) {
      if (*timedOut) return common::Fail(Error::New("timeout"));
      st_->dead = true;
      return common::Fail(netErr(r.ec));
    }
  }
  std::string out(static_cast<const char*>(st_->buf.data().data()), st_->buf.size());
  st_->buf.consume(st_->buf.size());
  return out;
}

bool Server::Lease::WaitClosed(common::Duration timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto r = Read(until - Clock::now());
    if (!r) return r.error().Message() != "timeout";
  }
  return false;
}

common::Result<std::string> Server::Lease::RoundTrip(std::string_view request, bool headRequest) {
  if (auto err = Write(request)) return common::Fail(err);
  http::response_parser<http::string_body> p;
  p.header_limit(kHeadLimit);
  p.body_limit(boost::none);
  p.eager(true);
  if (headRequest) p.skip(true);
  std::string raw;
  while (!p.is_done()) {
    boost::system::error_code ec;
    size_t n = st_->buf.size() ? p.put(st_->buf.data(), ec) : 0;
    raw.append(static_cast<const char*>(st_->buf.data().data()), n);
    st_->buf.consume(n);
    if (ec && ec != http::error::need_more) return common::Fail(Error::New("bad response: " + ec.message()));
    if (p.is_done()) break;
    if (n == 0) {
      auto r = st_->run(60s, [&](auto h) { st_->stream.async_read_some(st_->buf.prepare(64 << 10), h); });
      st_->buf.commit(r.bytes);
      if (r.ec && r.bytes == 0) {
        st_->dead = true;
        return common::Fail(netErr(r.ec));
      }
    }
  }
  return raw;
}

void Server::RefuseStreams(int n) {
  std::lock_guard lk(mu_);
  refuse_ = n;
}

std::vector<std::string> Server::Hellos() const {
  std::lock_guard lk(mu_);
  return hellos_;
}

size_t Server::IdleStreams(const std::string& boxID) const {
  std::lock_guard lk(mu_);
  auto it = idle_.find(boxID);
  return it == idle_.end() ? 0 : it->second.size();
}

bool Server::WaitForIdleStreams(const std::string& boxID, size_t n, common::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = idle_.find(boxID);
    return it != idle_.end() && it->second.size() >= n;
  });
}

// --- public side ---------------------------------------------------------------

namespace {

// The box a public request names, and the target to send it with.
bool route(http::request<http::buffer_body>& req, std::string* box) {
  std::string host(req[http::field::host]);
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    *box = host.substr(0, host.size() - suffix.size());
    return true;
  }
  std::string target(req.target());
  constexpr std::string_view prefix = "/box/";
  if (!target.starts_with(prefix)) return false;
  auto end = target.find_first_of("/?", prefix.size());
  *box = target.substr(prefix.size(), end - prefix.size());
  if (box->empty()) return false;
  std::string rest = end == std::string::npos ? "/" : target.substr(end);
  if (rest.starts_with("?")) rest = "/" + rest;
  req.target(rest);
  return true;
}

}  // namespace

void Server::servePublicConn(int fd, tcp protocol) {
  asio::io_context io;
  beast::tcp_stream conn(io);
  boost::system::error_code ec;
  conn.socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // A response goes out as head and body in separate writes.
  conn.socket().set_option(tcp::no_delay(true), ec);
  uint64_t closerID;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    closerID = nextCloser_++;
    publicClosers_[closerID] = [&io, &conn] { asio::post(io, [&conn] { conn.close(); }); };
  }
  beast::flat_buffer buf{kHeadLimit};
  buf.reserve(kChunk);  // see Stream
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  auto run = [&](auto&& init) {
    conn.expires_after(opts_.ioTimeout);
    return RunOp(io, init);
  };
  std::string origin;
  auto reply = [&](unsigned status, std::string text) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // Without it a browser hides the status from the page, which then
    // cannot tell a tunnel failure from a network one.
    if (!origin.empty()) res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::connection, "close");
    res.body() = std::move(text);
    res.prepare_payload();
    run([&](auto h) { http::async_write(conn, res, h); });
  };

  for (;;) {
    http::request_parser<http::buffer_body> req;
    req.header_limit(kHeadLimit);
    req.body_limit(boost::none);
    auto r = run([&](auto h) { http::async_read_header(conn, buf, req, h); });
    if (r.ec) break;
    origin = std::string(req.get()[http::field::origin]);
    std::string box;
    if (!route(req.get(), &box)) {
      reply(404, "no box in the request: use http://<box-id>.localhost:<port>/ or /box/<box-id>/\n");
      break;
    }
    const bool isHead = req.get().method() == http::verb::head;
    const bool keepAlive = req.get().keep_alive();
    auto st = takeStream(box, opts_.streamWait, true);
    if (!st) {
      reply(503, "box " + box + " is not connected\n");
      break;
    }
    // Request: public -> stream.
    auto ec2 = relay(
        req, chunk.get(), [&](auto& p) { return run([&](auto h) { http::async_read_some(conn, buf, p, h); }).ec; },
        [&](auto& sr, bool headOnly) {
          if (headOnly) return st->run(opts_.ioTimeout, [&](auto h) { http::async_write_header(st->stream, sr, h); }).ec;
          return st->run(opts_.ioTimeout, [&](auto h) { http::async_write(st->stream, sr, h); }).ec;
        },
        opts_.onRelayed);
    http::response_parser<http::buffer_body> res;
    res.header_limit(kHeadLimit);
    res.body_limit(boost::none);
    if (isHead) res.skip(true);
    if (!ec2) ec2 = st->run(opts_.ioTimeout, [&](auto h) { http::async_read_header(st->stream, st->buf, res, h); }).ec;
    if (ec2) {
      drop(st);
      reply(502, "tunnel stream failed: " + ec2.message() + "\n");
      break;
    }
    // Response: stream -> public.
    ec2 = relay(
        res, chunk.get(),
        [&](auto& p) {
          return st->run(opts_.ioTimeout, [&](auto h) { http::async_read_some(st->stream, st->buf, p, h); }).ec;
        },
        [&](auto& sr, bool headOnly) {
          if (headOnly) return run([&](auto h) { http::async_write_header(conn, sr, h); }).ec;
          return run([&](auto h) { http::async_write(conn, sr, h); }).ec;
        },
        opts_.onRelayed);
    if (ec2 || !res.is_done()) {
      drop(st);
      break;
    }
    giveBack(st);
    if (!keepAlive || !res.keep_alive()) break;
  }
  {
    std::lock_guard lk(mu_);
    publicClosers_.erase(closerID);
  }
  conn.close();
}

}  // namespace devcloud::tunnel
