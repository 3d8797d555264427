/*
 * Carries browsers' HTTP requests to boxes over TLS streams that the boxes opened beforehand. A
 * box connects and names itself in a hello, and its stream then waits in idle_; a public request
 * takes one out, relays both directions over it and gives it back or drops it. Taking a stream out
 * of idle_ makes a thread its holder, so the ping thread does that too. mu_ guards the queues and
 * counts, and cv_ wakes those waiting for a change. Listening comes before Start, and Stop waits
 * for the connection threads.
 */
#include "devcloud/tunnel/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/crypto.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/http_relay.h"

namespace devcloud::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using common::Clock;
using common::Error;
using common::net::Socket;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHelloPrefix = "client_message id=";
constexpr std::string_view kPing = "server_message ping";
constexpr std::string_view kPingReply = "client_message ping ok";
// The limit of 1 MiB holds for a message head and also for the buffers it is read into; bodies
// pass through in chunks of 64 KiB.
constexpr size_t kHeadLimit = size_t(1) << 20;
constexpr size_t kChunk = size_t(64) << 10;
constexpr common::Duration kHandshakeTimeout = 10s;

Error netErr(const error_code& ec) {
  if (ec == beast::error::timeout) return Error::New("timeout");
  // A plain close, a TLS stream cut without a closing record and an HTTP end of stream all become
  // the same word, so callers need not tell them apart.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream)
    return Error::New("EOF");
  return Error::New(ec.message());
}

// Bounds the reads and writes that follow.
void expiresAfter(Socket& s, common::Duration d) {
  // This is a fixed point in time, not an idle limit, so it is set anew before each transfer step.
  const auto t = Clock::now() + d;
  s.SetReadDeadline(t);
  s.SetWriteDeadline(t);
}

// The last small write of a message must not wait for the peer to
// acknowledge the ones before it.
void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Refuses a public connection over the cap in a few non-blocking calls.
void refuseBusy(int fd) {
  // The length of 21 is the 20 characters of the text plus its newline, and has to change with the
  // text.
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\ntoo many connections\n";
  char drop[4096];
  // Closing a socket with unread input makes TCP send a reset, which could destroy the answer
  // before the browser reads it. Nothing here waits, because this runs on the accept thread.
  while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE. The result
  // does not matter, as the connection is closed either way.
  [[maybe_unused]] auto sent = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

// One TLS stream of a box. Only the thread holding it reads, writes or
// closes it; other threads may only shut its socket down.
struct Stream {
  // Room for a whole chunk, so a body crosses in large reads (Beast reads
  // into what the buffer has room for, down to 512 bytes).
  Stream(SSL_CTX* tls, int fd) : tls(tls, Socket(fd)) { buf.reserve(kChunk); }
  Socket& sock() { return tls.Sock(); }
  void expiresAfter(common::Duration d) { tunnel::expiresAfter(sock(), d); }
  void close() {
    // The mark makes giveBack drop the stream instead of putting it back among the idle ones.
    dead = true;
    sock().Close();
  }
  // False when the client has closed it (or sent something unasked).
  bool alive() { return !dead && sock().LooksIdle(); }

  common::net::TlsStream tls;
  std::string box;
  beast::flat_buffer buf{kHeadLimit};
  // Needs no lock, since only the holder's thread sets or reads it.
  bool dead = false;
};

Server::Server(Options options) : opts_(std::move(options)), tunnelAcceptor_(acceptIo_), publicAcceptor_(acceptIo_) {
  std::tie(stop_, cancel_) = common::WithCancel(common::Context());
}

Server::~Server() { Stop(); }

namespace {

Error listen(tcp::acceptor& a, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  // The host must be a numeric address, since names are not looked up: "localhost" is refused. An
  // empty host means all IPv4 interfaces.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error::New("bad listen address " + host);
  tcp::endpoint ep(addr, port);
  a.open(ep.protocol(), ec);
  // Lets a restarted server bind its old port while connections of the previous one still linger
  // in TIME_WAIT. Each step runs only if the ones before it succeeded, so ec keeps the first
  // error.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("listen " + host + ":" + std::to_string(port) + ": " + ec.message());
  return Error();
}

}  // namespace

Error Server::ListenTunnel(const std::string& host, uint16_t port) {
  try {
    // These calls throw on an unreadable or unsuitable file, and the catch below turns that into
    // an ordinary error before any port is opened.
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
  // An acceptor that is not open gives an empty endpoint, so the port is then 0.
  return tunnelAcceptor_.local_endpoint(ec).port();
}

uint16_t Server::PublicPort() const {
  boost::system::error_code ec;
  return publicAcceptor_.local_endpoint(ec).port();
}

template <class F>
bool Server::spawn(F&& f) {
  // Counted before the thread exists, so Stop cannot miss a task that is just starting. On failure
  // the count is taken back and false tells the caller that the descriptor is still its own to
  // close.
  tasks_.Add();
  try {
    std::thread([this, f = std::forward<F>(f)]() mutable {
      f();
      // A detached thread may still be exiting when Stop returns; OpenSSL's
      // per-thread state goes now rather than at thread exit, so nothing of it
      // outlives the server.
      OPENSSL_thread_stop();
      tasks_.Done();
    }).detach();
  } catch (const std::system_error&) {
    tasks_.Done();
    return false;
  }
  return true;
}

void Server::Start() {
  // The first accepts are queued before the thread runs, because acceptIo_.run() returns at once
  // when it has no work.
  if (tunnelAcceptor_.is_open()) acceptTunnel();
  if (publicAcceptor_.is_open()) acceptPublic();
  acceptThread_ = std::thread([this] { acceptIo_.run(); });
  if (opts_.pingInterval.count() > 0) pingThread_ = std::thread([this] { pingLoop(); });
}

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Set before anything is woken, so threads that wake up see it and connections arriving late
    // are turned away. A second call returns above without waiting.
    stopped_ = true;
  }
  cancel_();
  cv_.notify_all();
  // The acceptors belong to the accept thread, so they are closed there. That cancels the pending
  // accepts, and run() ends for lack of work.
  asio::post(acceptIo_, [this] {
    boost::system::error_code ec;
    tunnelAcceptor_.close(ec);
    publicAcceptor_.close(ec);
  });
  // Streams and public connections in use are closed by their holders'
  // threads; shutting their sockets down wakes them at once.
  {
    std::lock_guard lk(mu_);
    for (auto& w : all_) {
      // all_ holds weak pointers, so streams already gone are skipped here.
      if (auto st = w.lock()) st->sock().Shutdown();
    }
    for (auto& [id, conn] : publicConns_) conn->Shutdown();
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (pingThread_.joinable()) pingThread_.join();
  // No accept can add a task any more, as the accept thread has been joined. The idle streams are
  // released only after the last task is done.
  tasks_.Wait();
  std::lock_guard lk(mu_);
  idle_.clear();
  all_.clear();
}

void Server::acceptTunnel() {
  tunnelAcceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      // An error while the acceptor is still open, such as having no descriptors left, must not
      // end accepting. One caused by Stop does end it.
      if (tunnelAcceptor_.is_open() && !stop_.Done()) acceptTunnel();
      return;
    }
    int fd = sock.release(ec);
    // release hands over the bare descriptor, which the task then owns. If no thread could be
    // started, it is closed here.
    if (!ec && !spawn([this, fd] { serveTunnelConn(fd); })) ::close(fd);
    acceptTunnel();
  });
}

void Server::acceptPublic() {
  publicAcceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (publicAcceptor_.is_open() && !stop_.Done()) acceptPublic();
      return;
    }
    int fd = sock.release(ec);
    if (!ec) {
      bool admitted;
      {
        std::lock_guard lk(mu_);
        admitted = publicCount_ < opts_.maxPublicConnections;
        // The place is reserved before the thread starts, so a burst cannot slip past the cap:
        // with a cap of 2, a third connection is refused until one ends. servePublicConn gives the
        // place back, or the code below does when no thread started.
        if (admitted) ++publicCount_;
      }
      if (!admitted || !spawn([this, fd] { servePublicConn(fd); })) {
        refuseBusy(fd);
        if (admitted) {
          std::lock_guard lk(mu_);
          --publicCount_;
        }
      }
    }
    acceptPublic();
  });
}

void Server::serveTunnelConn(int fd) {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu_);
    // A refused stream is closed before any TLS, and each refusal uses up one of those asked for
    // with RefuseStreams.
    if (refuse_ > 0 || stopped_) {
      if (refuse_ > 0) --refuse_;
      ::close(fd);
      return;
    }
    // Known to Stop from here on, so a handshake in progress ends with it.
    st = std::make_shared<Stream>(tls_->native_handle(), fd);
    // Clears out streams that are gone, so the list does not grow with every connection made.
    std::erase_if(all_, [](const auto& w) { return w.expired(); });
    all_.push_back(st);
  }
  noDelay(fd);
  // One deadline covers both the handshake and the hello. The returns below let go of the last
  // strong pointer, which frees the stream.
  st->expiresAfter(kHandshakeTimeout);
  if (st->tls.ServerHandshake()) return;
  // The hello comes with one write, so one read gets it whole.
  error_code ec;
  size_t n = st->tls.read_some(st->buf.prepare(4096), ec);
  st->buf.commit(n);
  if (ec) return;
  std::string hello(static_cast<const char*>(st->buf.data().data()), st->buf.size());
  // The buffer must be empty from here on, since giveBack drops a stream that has bytes left over.
  st->buf.consume(st->buf.size());
  // "client_message id=b1" names box b1; a hello with nothing after the prefix is turned away.
  if (!hello.starts_with(kHelloPrefix) || hello.size() == kHelloPrefix.size()) return;
  st->box = hello.substr(kHelloPrefix.size());
  if (opts_.sendConnected) {
    std::string_view msg = "server_message connected";
    st->expiresAfter(opts_.ioTimeout);
    asio::write(st->tls, asio::buffer(msg), ec);
    if (ec) return;
  }
  std::lock_guard lk(mu_);
  hellos_.push_back(hello);
  if (stopped_) return;
  // live_ counts a box's streams whether idle or taken, so takeStream can tell a busy box from an
  // absent one.
  ++live_[st->box];
  idle_[st->box].push_back(st);
  cv_.notify_all();
}

std::shared_ptr<Stream> Server::takeStream(const std::string& boxID, common::Duration timeout, bool requestIfNone) {
  const auto deadline = Clock::now() + timeout;
  bool requested = false;
  std::unique_lock lk(mu_);
  auto& line = waiting_[boxID];  // map nodes stay put
  // Tickets serve waiters in order of arrival: when 5 and 6 wait for the same box, a new stream
  // goes to 5, even if 6 wakes first.
  const uint64_t ticket = nextTicket_++;
  line.push_back(ticket);
  auto leave = [&](std::shared_ptr<Stream> st) {
    // A waiter that times out may leave from the middle of the line, so its ticket is searched
    // for. The lock must be held here.
    line.erase(std::find(line.begin(), line.end(), ticket));
    cv_.notify_all();  // the next in line may go
    return st;
  };
  for (;;) {
    if (stopped_) return leave(nullptr);
    if (auto& q = idle_[boxID]; !q.empty() && line.front() == ticket) {
      // The stream shelved last is tried first. It is out of the queue before the lock is
      // released, so no other thread can use it during the check.
      auto st = q.back();
      q.pop_back();
      // The check is a system call: the lock is not held across it.
      lk.unlock();
      bool alive = st->alive();
      lk.lock();
      if (alive) return leave(st);
      // A dead stream goes neither back to the queue nor through drop, so its count is corrected
      // here.
      --live_[boxID];
      continue;
    }
    // Asked at most once per call, and only when the box has no stream at all, since a busy one
    // will come back. The lock is released because the callback runs outside code, and the state
    // is then checked again.
    if (requestIfNone && !requested && live_[boxID] == 0 && opts_.requestConnection) {
      requested = true;
      lk.unlock();
      opts_.requestConnection(boxID);
      lk.lock();
      continue;
    }
    // When the time is up but a stream is there and it is this caller's turn, the loop goes round
    // once more to take it.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && (idle_[boxID].empty() || line.front() != ticket))
      return leave(nullptr);
  }
}

void Server::giveBack(const std::shared_ptr<Stream>& st) {
  // Leftover bytes would be read as the start of the next response, so such a stream cannot be
  // used again.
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
  // The caller must be the holder. A taken stream ends in one giveBack or one drop, otherwise
  // live_ no longer matches.
  st->close();
  std::lock_guard lk(mu_);
  --live_[st->box];
  cv_.notify_all();
}

void Server::pingLoop() {
  common::Ticker ticker(opts_.pingInterval);
  while (ticker.Wait(stop_)) {
    // A weak snapshot lets the loop do its network calls without the lock and without keeping
    // dropped streams alive.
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
        // Taking the stream out makes this thread its holder, so no request can be sent between
        // the ping and its reply.
        q.erase(it);
        st = sp;
      }
      error_code ec;
      st->expiresAfter(opts_.ioTimeout);
      asio::write(st->tls, asio::buffer(kPing), ec);
      std::string reply;
      st->sock().SetReadDeadline(Clock::now() + opts_.pingReplyTimeout);
      // The reply may come in pieces, such as "client_message" and then " ping ok", so they are
      // gathered up to the expected length. Anything beyond it makes the comparison below fail.
      while (!ec && reply.size() < kPingReply.size()) {
        size_t n = st->tls.read_some(st->buf.prepare(64), ec);
        st->buf.commit(n);
        reply.append(static_cast<const char*>(st->buf.data().data()), st->buf.size());
        st->buf.consume(st->buf.size());
      }
      if (reply != kPingReply) st->close();
      // Handles both outcomes: a good stream becomes idle again, and one closed above is dropped
      // and no longer counted.
      giveBack(st);
    }
  }
}

// --- leases -----------------------------------------------------------------

common::Result<std::unique_ptr<Server::Lease>> Server::Take(const std::string& boxID, common::Duration timeout) {
  // The false means that the box is not asked to connect; this only waits for a stream to turn up.
  auto st = takeStream(boxID, timeout, false);
  if (!st) return common::Fail(Error::New("no idle stream of box " + boxID));
  return std::unique_ptr<Lease>(new Lease(this, st));
}

// The stream goes back into use unless it was closed or has unread bytes, so the lease must end
// before the server does.
Server::Lease::~Lease() { server_->giveBack(st_); }

void Server::Lease::Close() { st_->close(); }

Error Server::Lease::Write(std::string_view bytes) {
  error_code ec;
  st_->expiresAfter(60s);
  asio::write(st_->tls, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec ? netErr(ec) : Error();
}

common::Result<std::string> Server::Lease::Read(common::Duration timeout) {
  // Bytes already received are returned first, without touching the socket or the deadline.
  if (st_->buf.size() == 0) {
    if (st_->dead) return common::Fail(Error::New("EOF"));
    // Waiting in vain must leave the stream usable. A deadline that ends
    // the read before any of a record came in leaves the TLS state intact.
    st_->sock().SetReadDeadline(Clock::now() + timeout);
    error_code ec;
    size_t n = st_->tls.read_some(st_->buf.prepare(64 << 10), ec);
    st_->buf.commit(n);
    if (ec) {
      if (ec == beast::error::timeout) return common::Fail(Error::New("timeout"));
      // After any error but a timeout the stream is finished, and the mark keeps it from becoming
      // idle again.
      st_->dead = true;
      return common::Fail(netErr(ec));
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
    // Data that arrives is thrown away and the wait goes on with the time left. An error other
    // than a timeout counts as closed.
    if (!r) return r.error().Message() != "timeout";
  }
  return false;
}

common::Result<std::string> Server::Lease::RoundTrip(std::string_view request, bool headRequest) {
  if (auto err = Write(request)) return common::Fail(err);
  http::response_parser<http::string_body> p;
  p.header_limit(kHeadLimit);
  p.body_limit(boost::none);
  // Without eager the parser stops after the head, and the loop needs it to go on into the body.
  p.eager(true);
  // The answer to HEAD may state a length but has no body, so the parser would wait for bytes that
  // do not come.
  if (headRequest) p.skip(true);
  std::string raw;
  while (!p.is_done()) {
    error_code ec;
    size_t n = st_->buf.size() ? p.put(st_->buf.data(), ec) : 0;
    // Keeps the bytes exactly as they came, but only those the parser took. Bytes past the end of
    // the response stay in the buffer, and the stream is then dropped when the lease ends.
    raw.append(static_cast<const char*>(st_->buf.data().data()), n);
    st_->buf.consume(n);
    if (ec && ec != http::error::need_more) return common::Fail(Error::New("bad response: " + ec.message()));
    if (p.is_done()) break;
    if (n == 0) {
      st_->expiresAfter(60s);
      n = st_->tls.read_some(st_->buf.prepare(64 << 10), ec);
      st_->buf.commit(n);
      if (ec) {
        st_->dead = true;
        return common::Fail(netErr(ec));
      }
    }
  }
  return raw;
}

void Server::RefuseStreams(int n) {
  std::lock_guard lk(mu_);
  // Replaces what is left of an earlier count rather than adding to it.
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

// A browser's connection to the public port and what its requests reuse.
struct PublicConn {
  explicit PublicConn(int fd) : sock(fd) { buf.reserve(kChunk); }  // see Stream
  Socket sock;
  beast::flat_buffer buf{kHeadLimit};
  std::unique_ptr<char[]> chunk{new char[kChunk]};
  std::vector<asio::const_buffer> bufs;
  std::string origin;  // of the request being served
};

namespace {

// The box a public request names, and the target to send it with.
bool route(http::request<http::buffer_body>& req, std::string* box) {
  std::string host(req[http::field::host]);
  // "b1.localhost:47040" loses its port and then names box b1. A host with a bracket is an IPv6
  // address whose colons do not mark a port, so it is left whole.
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
  // "/box/b1/x?y=1" gives b1 and "/x?y=1", "/box/b1?y=1" gives "/?y=1", and "/box/b1" gives "/".
  // Without a further slash or question mark, substr takes everything to the end.
  auto end = target.find_first_of("/?", prefix.size());
  *box = target.substr(prefix.size(), end - prefix.size());
  if (box->empty()) return false;
  std::string rest = end == std::string::npos ? "/" : target.substr(end);
  if (rest.starts_with("?")) rest = "/" + rest;
  req.target(rest);
  return true;
}

// A plain-text answer after which the connection closes.
void replyText(PublicConn& pc, common::Duration ioTimeout, unsigned status, std::string text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Without it a browser hides the status from the page, which then
  // cannot tell a tunnel failure from a network one.
  if (!pc.origin.empty()) res.set(http::field::access_control_allow_origin, pc.origin);
  res.set(http::field::connection, "close");
  res.body() = std::move(text);
  res.prepare_payload();
  http::serializer<false, http::string_body> sr{res};
  expiresAfter(pc.sock, ioTimeout);
  // The result is ignored, because the connection closes after this answer in any case.
  common::http::WriteSerialized(pc.sock, sr, false, pc.bufs);
}

// The request's body (its head is read) from the browser to the stream.
error_code sendRequest(PublicConn& pc, Stream& st, http::request_parser<http::buffer_body>& req, const Options& opts) {
  // Deadlines are renewed for each read and write, so a long body may take as long as it needs
  // while it keeps moving. onRelayed feeds the count that can trigger a restart.
  return common::http::Relay(
      req, pc.chunk.get(), kChunk,
      [&](auto& p) {
        error_code ec;
        expiresAfter(pc.sock, opts.ioTimeout);
        http::read_some(pc.sock, pc.buf, p, ec);
        return ec;
      },
      [&](auto& sr, bool headOnly) {
        st.expiresAfter(opts.ioTimeout);
        return common::http::WriteSerialized(st.tls, sr, headOnly, pc.bufs);
      },
      opts.onRelayed);
}

// The response from the stream back to the browser.
error_code sendResponse(PublicConn& pc, Stream& st, http::response_parser<http::buffer_body>& res,
                        const Options& opts) {
  return common::http::Relay(
      res, pc.chunk.get(), kChunk,
      [&](auto& p) {
        error_code ec;
        st.expiresAfter(opts.ioTimeout);
        http::read_some(st.tls, st.buf, p, ec);
        return ec;
      },
      [&](auto& sr, bool headOnly) {
        expiresAfter(pc.sock, opts.ioTimeout);
        return common::http::WriteSerialized(pc.sock, sr, headOnly, pc.bufs);
      },
      opts.onRelayed);
}

}  // namespace

void Server::servePublicConn(int fd) {
  PublicConn pc(fd);
  noDelay(fd);
  uint64_t connID;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      --publicCount_;
      return;
    }
    connID = nextConn_++;
    // Lets Stop shut this socket down and so wake a blocked read or write.
    publicConns_[connID] = &pc.sock;
  }
  try {
    while (servePublicRequest(pc)) {
    }
  } catch (const std::exception& e) {
    // What a parser throws at odd input ends this connection only.
    replyText(pc, opts_.ioTimeout, 400, std::string("bad request: ") + e.what() + "\n");
  }
  std::lock_guard lk(mu_);
  // The map holds a bare pointer to pc.sock, so the entry has to go before pc is destroyed.
  publicConns_.erase(connID);
  --publicCount_;
}

bool Server::servePublicRequest(PublicConn& pc) {
  http::request_parser<http::buffer_body> req;
  req.header_limit(kHeadLimit);
  // Lifts Beast's default cap on body size, since bodies are passed on in chunks and not
  // collected.
  req.body_limit(boost::none);
  error_code ec;
  // This also bounds how long a kept-alive connection may sit idle before its next request.
  expiresAfter(pc.sock, opts_.ioTimeout);
  try {
    http::read_header(pc.sock, pc.buf, req, ec);
  } catch (const std::length_error&) {
    // A field name or value longer than a message can hold.
    replyText(pc, opts_.ioTimeout, 431, "request header fields too large\n");
    return false;
  }
  if (ec == http::error::header_limit) {
    replyText(pc, opts_.ioTimeout, 431, "request header fields too large\n");
    return false;
  }
  if (ec) return false;
  // Taken before the checks that follow, so that their error answers can be read by the page.
  pc.origin = std::string(req.get()[http::field::origin]);
  // A body in a coding that is not understood cannot be told from the next
  // request.
  if (int status = common::http::TransferCodingStatusOf(req.get())) {
    replyText(pc, opts_.ioTimeout, unsigned(status), "unsupported transfer encoding\n");
    return false;
  }
  std::string box;
  if (!route(req.get(), &box)) {
    replyText(pc, opts_.ioTimeout, 404,
              "no box in the request: use http://<box-id>.localhost:<port>/ or /box/<box-id>/\n");
    return false;
  }
  const bool isHead = req.get().method() == http::verb::head;
  const bool keepAlive = req.get().keep_alive();
  // May wait up to streamWait while the box is asked to connect. From here on each way out must
  // drop the stream or give it back.
  auto st = takeStream(box, opts_.streamWait, true);
  if (!st) {
    replyText(pc, opts_.ioTimeout, 503, "box " + box + " is not connected\n");
    return false;
  }
  http::response_parser<http::buffer_body> res;
  res.header_limit(kHeadLimit);
  res.body_limit(boost::none);
  if (isHead) res.skip(true);
  // What a parser throws at odd input ends this exchange and its stream.
  try {
    // The whole request goes out before the response head is awaited.
    ec = sendRequest(pc, *st, req, opts_);
    if (!ec) {
      st->expiresAfter(opts_.ioTimeout);
      http::read_header(st->tls, st->buf, res, ec);
    }
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec) {
    // The exchange broke off part way, so the stream's position is unknown and it cannot be used
    // again. Nothing of the response has reached the browser yet, so a 502 can still be sent.
    drop(st);
    replyText(pc, opts_.ioTimeout, 502, "tunnel stream failed: " + ec.message() + "\n");
    return false;
  }
  try {
    ec = sendResponse(pc, *st, res, opts_);
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec || !res.is_done()) {
    // Part of the response may already be with the browser, so no error status can follow. Closing
    // the connection is what shows it that the body was cut short.
    drop(st);
    return false;
  }
  giveBack(st);
  // The connection takes another request only if both the browser and the box's response allow it.
  return keepAlive && res.keep_alive();
}

}  // namespace devcloud::tunnel
