#include "common/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/version.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/http_relay.h"

namespace common::http {

// The buffer a request head is read into. Its own type lets the read below
// tell the reactor when it has emptied the socket.
struct HeadBuffer {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  boost::asio::mutable_buffer b;
  const_iterator begin() const { return &b; }
  const_iterator end() const { return &b + 1; }
};

}  // namespace common::http

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Asio's epoll reactor tries each read at once before it waits for the
// socket, and stops trying only after a read that found the stream's end. A
// keep-alive client sends its next request only once it has our reply, so
// that first try nearly always finds nothing: a wasted recv per request.
// A TCP read that returns less than it asked for has emptied the socket at
// that moment, and any byte that arrives later raises a new edge-triggered
// event, which turns trying back on. Reporting such a read as exhausted lets
// the next read wait for that event instead. The reactor records this under
// the socket's lock, so no event is missed. The operation is otherwise the
// reactor's own; another Asio version or backend uses the generic operation.
namespace boost::asio::detail {
template <>
class reactive_socket_recv_op_base<common::http::HeadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const common::http::HeadBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.b),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    return stream && o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffer_;
  socket_base::message_flags flags_;
};
}  // namespace boost::asio::detail
#endif

namespace common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Each connection lives on one io_context: its socket and timer name that
// executor's type, which spares every operation a type-erased executor.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  if (s.find_first_of(plusIsSpace ? "%+" : "%") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// The segments of a path, as views into it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t start = 1;
  if (path.empty() || path[0] != '/') start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segs;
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

// Threads for handlers that may block, started as work arrives and kept
// until the pool ends. At most one job per connection is ever queued, so
// the connection cap bounds the queue.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned max) : max_(std::max(1u, max)) {}
  ~WorkerPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Queues a job; false when there is no thread to run it and none can be
  // started.
  bool Post(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Out of threads: the ones there are take the job in turn.
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A job that cannot even hand its result back loses its connection.
      }
      job = nullptr;
      lk.lock();
    }
  }

  const unsigned max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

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
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\ntoo many connections\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A reply body up to this size is copied behind the head.
constexpr size_t kJoinedBody = 4096;

// At most this much of a streamed body waits for its handler; beyond it the
// connection stops reading until the handler takes some. The body is read
// in pieces of the second size.
constexpr size_t kPipeBytes = size_t(2) << 20;
constexpr size_t kPieceBytes = size_t(256) << 10;

}  // namespace

// A streamed body between the connection's thread, which receives it, and
// the handler's, which reads it.
struct BodyPipe {
  size_t size = 0;  // the whole body's
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  size_t front = 0;      // bytes of pieces.front() already read
  size_t queued = 0;     // bytes received and not read
  bool ended = false;    // every byte has arrived
  bool failed = false;   // the connection ended first
  bool paused = false;   // the connection waits for room
  bool dropping = false; // the handler is done: what still arrives is dropped
  std::function<void()> resume;  // lets the connection read again
};

size_t Exchange::BodySize() const { return bodyPipe ? bodyPipe->size : req.body().size(); }

Result<size_t> Exchange::ReadBody(char* p, size_t n) {
  if (!bodyPipe) return Fail(Error::New("the request body is not streamed"));
  BodyPipe& b = *bodyPipe;
  std::function<void()> resume;
  size_t k = 0;
  {
    std::unique_lock lk(b.mu);
    b.cv.wait(lk, [&] { return b.queued > 0 || b.ended || b.failed; });
    if (b.queued == 0) {
      if (b.ended) return size_t(0);
      return Fail(Error::New("connection closed before the whole request body arrived"));
    }
    while (k < n && !b.pieces.empty()) {
      const std::string& piece = b.pieces.front();
      size_t m = std::min(n - k, piece.size() - b.front);
      std::memcpy(p + k, piece.data() + b.front, m);
      k += m;
      b.front += m;
      b.queued -= m;
      if (b.front == piece.size()) {
        b.pieces.pop_front();
        b.front = 0;
      }
    }
    if (b.paused && b.queued <= kPipeBytes / 2) {
      b.paused = false;
      resume = b.resume;
    }
  }
  if (resume) resume();
  return k;
}

std::string Exchange::Header(std::string_view name) const {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool Exchange::HasHeader(std::string_view name) const { return req.find(name) != req.end(); }

std::string Exchange::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Exchange::Cookie(std::string_view name) const {
  for (auto it = req.find(bhttp::field::cookie); it != req.end() && ieq(it->name_string(), "Cookie"); ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string Exchange::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
  }
  return "";
}

void WriteText(Response& res, unsigned status, std::string body) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

void Router::Handle(const std::string& pattern, Handler handler) {
  auto sp = pattern.find(' ');
  Route r;
  r.method = pattern.substr(0, sp);
  for (std::string_view seg : splitPath(std::string_view(pattern).substr(sp + 1))) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = std::string(segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

void Router::operator()(Exchange& ex) const {
  const auto segs = splitPath(ex.path);
  const std::string_view method = ex.req.method_string();
  auto firstFor = [&](std::string_view m) -> const Route* {
    for (const auto& r : routes_) {
      if (r.method == m && match(r, segs, nullptr)) return &r;
    }
    return nullptr;
  };
  const Route* found = firstFor(method);
  if (!found && method == "HEAD") found = firstFor("GET");
  if (found) {
    match(*found, segs, &ex.params);
    found->handler(ex);
    return;
  }
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!match(r, segs, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    WriteText(ex.res, 404, "404 page not found\n");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  ex.res.set(bhttp::field::allow, allow);
  WriteText(ex.res, 405, "Method Not Allowed\n");
}

struct Server::Impl {
  struct Session;

  explicit Impl(Handler h, Options o)
      : handler(std::move(h)), options(std::move(o)), pool(options.workers) {
    unsigned n = options.ioThreads ? options.ioThreads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      // One thread runs each context, so each connection's handlers run in
      // order without a strand.
      ios.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(ios.back()->get_executor());
    }
    acceptor.emplace(*ios[0]);
    acceptRetry.emplace(*ios[0]);
    std::tie(base, cancelBase) = WithCancel(Context());
  }

  Handler handler;
  Options options;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // no new connections or requests
  bool finished = false;  // stopping and every connection gone: the I/O threads end
  bool serving = false;   // Serve is running
  int listenFd = -1;      // -1 once the listening socket is shut down
  std::unordered_set<Session*> sessions;
  std::atomic<bool> stoppingFlag{false};  // stopping, read without the lock
  Context base;
  CancelFunc cancelBase;

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  unsigned running = 1;  // contexts with a thread; touched by the accepting context only
  unsigned next = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  uint16_t port = 0;
  WorkerPool pool;

  void accept();
  void onAccept(boost::system::error_code ec, Socket sock);
  // False when accepting is over or waits for a retry.
  bool takeConnection(boost::system::error_code ec, Socket sock);
  // Stops the I/O threads once stopping and no connection is left.
  void maybeFinish();
  // Asks every connection to run fn on its own thread.
  void eachSession(void (Session::*fn)());
};

// One connection: reads a head, asks the gate, reads the body, runs the
// handler (here or on the worker pool), writes the reply, and starts over
// while the connection is kept alive. Every step runs on the connection's
// I/O thread; while a worker has the exchange, nothing else touches it.
struct Server::Impl::Session : std::enable_shared_from_this<Session> {
  enum class Phase { Idle, Head, Body, Busy, Closing };

  Session(Impl& srv, Socket s) : srv(srv), sock(std::move(s)), timer(sock.get_executor()) {
    boost::system::error_code ec;
    if (auto ep = sock.remote_endpoint(ec); !ec)
      remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Session() {
    {
      std::lock_guard lk(srv.mu);
      srv.sessions.erase(this);
    }
    srv.cv.notify_all();
    srv.maybeFinish();
  }

  Impl& srv;
  Socket sock;
  Timer timer;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::unique_ptr<Exchange> ex;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr;  // a chunked reply
  std::string replyHead;       // its buffer is kept between requests
  std::string_view replyBody;  // as sent: none for HEAD
  size_t replySent = 0;        // bytes of head and body sent
  std::string remote;
  Phase phase = Phase::Idle;
  bool tooLarge = false;     // the body passed the limit and is not read
  bool bodyPending = false;  // body bytes on the wire, unread so far
  bool keepAlive = false;
  bool headOnly = false;
  size_t bodyRead = 0;
  std::shared_ptr<BodyPipe> pipe;  // a streamed body while it arrives
  size_t pipeLeft = 0;             // its bytes not received yet
  bool handlerDone = false;        // the handler of a streamed body has returned
  // The connection is closed once this passes while it waits for the
  // client. Moving it costs a store: the timer is re-armed only for an
  // earlier time, and when it fires for a deadline since moved later it
  // waits again for the new one.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();  // when the timer fires; max: not waiting

  void expiresAfter(Clock::duration d) { setDeadline(Clock::now() + d); }
  // A handler at work is never cut off.
  void expiresNever() { deadline = Clock::time_point::max(); }

  void setDeadline(Clock::time_point t) {
    deadline = t;
    if (t >= armedFor) return;
    armedFor = t;
    timer.expires_at(t);  // a wait already armed ends with operation_aborted
    // The wait does not keep the connection: one that has ended goes at once.
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock()) self->onTimer(ec);
    });
  }

  void onTimer(beast::error_code ec) {
    if (ec) return;  // replaced by an earlier deadline, or the connection closed
    armedFor = Clock::time_point::max();
    if (!sock.is_open() || deadline == Clock::time_point::max()) return;
    if (Clock::now() >= deadline) return close();
    setDeadline(deadline);
  }

  // The body and reply limit counts from the last byte that moved.
  void renewInactivity() { expiresAfter(srv.options.bodyTimeout); }

  void start() {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);  // lets a reply be tried at once, see reply()
    nextRequest();
  }

  // Shutdown: a connection between requests, or still reading a head, ends
  // now; the others end after their reply.
  void stopIfIdle() {
    if (phase == Phase::Idle || phase == Phase::Head || phase == Phase::Closing) close();
  }
  void forceClose() { close(); }

  void close() {
    phase = Phase::Closing;
    if (pipe) {
      {
        std::lock_guard lk(pipe->mu);
        pipe->failed = true;
      }
      pipe->cv.notify_all();
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    timer.cancel();
    armedFor = Clock::time_point::max();
  }

  void nextRequest(bool afterReply = false) {
    if (srv.stoppingFlag.load(std::memory_order_relaxed)) return close();
    parser.emplace();
    parser->header_limit(uint32_t(std::min<size_t>(srv.options.headerLimit, UINT32_MAX)));
    parser->body_limit(srv.options.bodyLimit);
    tooLarge = bodyPending = false;
    bodyRead = 0;
    if (buf.size() > 0) {
      // The next head arrived with the last request.
      phase = Phase::Head;
      expiresAfter(srv.options.headTimeout);
      return parseHead();
    }
    phase = Phase::Idle;
    if (buf.capacity() > 16384) buf.shrink_to_fit();  // an idle connection keeps little memory
    expiresAfter(srv.options.idleTimeout);
    if (!afterReply) return readHead();
    // The client is most often still reading the reply: the read starts once
    // the handlers already due have run, when the next request has more
    // often arrived and is taken without waiting for its event.
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->readHead(); });
  }

  void readHead() {
    size_t room = std::clamp<size_t>(buf.capacity() - buf.size(), 4096, 65536);
    sock.async_read_some(HeadBuffer{buf.prepare(room)}, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->onHeadRead(ec, n);
    });
  }

  void onHeadRead(beast::error_code ec, size_t n) {
    if (ec) {
      // A client gone or silent too long gets nothing; a stop closes quietly.
      return close();
    }
    buf.commit(n);
    parseHead();
  }

  void parseHead() {
    beast::error_code ec;
    size_t used = 0;
    try {
      used = parser->put(buf.data(), ec);
    } catch (const std::length_error&) {
      // A field name or value longer than the message can hold.
      return refuseHead(kFieldsTooLarge);
    } catch (const std::exception&) {
      return refuseHead(kBadRequest);
    }
    buf.consume(used);
    if (ec == bhttp::error::need_more) {
      if (phase == Phase::Idle) {
        // The whole head from its first byte; a head that arrives in one
        // piece never needs the timer.
        phase = Phase::Head;
        expiresAfter(srv.options.headTimeout);
      }
      return readHead();
    }
    if (ec == bhttp::error::body_limit) {
      tooLarge = true;  // a declared length past the limit is caught with the head
      ec = {};
    }
    if (ec) return refuseHead(kBadRequest);
    // A body whose framing is not understood must not be taken for none.
    if (int status = TransferCodingStatusOf(parser->get())) {
      return refuseHead(status == 501 ? kNotImplemented : kBadRequest);
    }
    onHead();
  }

  // Answers a head that cannot be served and closes the connection.
  void refuseHead(std::string_view reply) {
    phase = Phase::Closing;
    bodyPending = true;  // whatever follows the head is dropped
    expiresAfter(srv.options.bodyTimeout);
    asio::async_write(sock, asio::buffer(reply), [self = shared_from_this()](beast::error_code, size_t) {
      self->lingerThenClose();
    });
  }

  void onHead() {
    phase = Phase::Body;
    bodyPending = tooLarge || !parser->is_done();
    ex = std::make_unique<Exchange>();
    if (bodyPending && !tooLarge && !parser->content_length()) {
      // A chunked body still goes through the parser, which keeps its own
      // message; the gate sees a copy of the head.
      ex->req = Request(parser->get().base());
    } else {
      ex->req = parser->release();
    }
    ex->bodyTooLarge = tooLarge;
    ex->ctx = srv.base;
    ex->remoteAddr = remote;
    std::string_view target = ex->req.target();
    size_t q = target.find('?');
    ex->path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) ex->rawQuery = std::string(target.substr(q + 1));
    ex->res.version(ex->req.version());
    ex->res.result(200);
    keepAlive = ex->req.keep_alive() && !tooLarge;
    headOnly = ex->req.method() == bhttp::verb::head;

    if (!srv.options.gate) return afterGate(Admit::Pass);
    Admit admit = runGate(false);
    if (admit != Admit::Blocking) return afterGate(admit);
    phase = Phase::Busy;
    expiresNever();
    // The worker hands its reference back with the answer, so that the
    // connection always ends on its own thread.
    bool queued = srv.pool.Post([self = shared_from_this()]() mutable {
      Admit a = self->runGate(true);
      auto exec = self->sock.get_executor();
      asio::post(exec, [self = std::move(self), a] { self->afterGate(a); });
    });
    if (!queued) serviceUnavailable();
  }

  Admit runGate(bool mayBlock) {
    try {
      Admit a = srv.options.gate(*ex, mayBlock);
      if (a == Admit::Blocking && mayBlock) a = Admit::Pass;
      return a;
    } catch (...) {
      internalError();
      return Admit::Reply;
    }
  }

  void afterGate(Admit admit) {
    if (admit == Admit::Reply) return reply();
    phase = Phase::Body;
    if (!bodyPending || tooLarge) return dispatch();
    if (ieq(ex->req[bhttp::field::expect], "100-continue")) {
      // Only now, with the request admitted, is the client told to send.
      expiresAfter(srv.options.bodyTimeout);
      return asio::async_write(sock, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    if (!parser->content_length()) return readChunked();
    if (ex->streamBody) return streamBody();
    // A body of known length goes straight into the message: one allocation
    // of the final size, no zero-fill and no pass through the read buffer.
    std::string& body = ex->req.body();
    const size_t total = size_t(*parser->content_length());
    const size_t buffered = std::min(buf.size(), total);
    // Reserved first: libstdc++ 12's resize_and_overwrite sets a wrong size
    // when it has to grow the string itself.
    body.reserve(total);
    body.resize_and_overwrite(total, [&](char* p, size_t n) {
      asio::buffer_copy(asio::buffer(p, buffered), buf.data());
      return n;
    });
    buf.consume(buffered);
    bodyRead = buffered;
    readKnownBody();
  }

  // The handler runs on a worker now and reads the body through the pipe
  // while this thread fills it.
  void streamBody() {
    pipe = std::make_shared<BodyPipe>();
    pipeLeft = pipe->size = size_t(*parser->content_length());
    if (size_t buffered = std::min(buf.size(), pipeLeft)) {
      pipe->pieces.emplace_back(static_cast<const char*>(buf.data().data()), buffered);
      pipe->queued = buffered;
      buf.consume(buffered);
      pipeLeft -= buffered;
    }
    pipe->ended = pipeLeft == 0;
    pipe->resume = [weak = weak_from_this(), exec = sock.get_executor()] {
      asio::post(exec, [weak] {
        if (auto self = weak.lock()) self->pumpBody();
      });
    };
    ex->bodyPipe = pipe;
    handlerDone = false;
    bool queued = srv.pool.Post([self = shared_from_this()]() mutable {
      self->runHandler();
      auto exec = self->sock.get_executor();
      asio::post(exec, [self = std::move(self)] { self->onStreamHandlerDone(); });
    });
    if (!queued) {
      ex->bodyPipe = nullptr;
      pipe = nullptr;
      return serviceUnavailable();
    }
    pumpBody();
  }

  void pumpBody() {
    if (phase == Phase::Closing) return;
    if (pipeLeft == 0) {
      bodyPending = false;
      if (handlerDone) return reply();
      expiresNever();  // the handler is still at work
      return;
    }
    {
      std::lock_guard lk(pipe->mu);
      if (pipe->queued >= kPipeBytes) {
        // The handler is behind: no byte is asked of the client meanwhile,
        // and the time it takes is not the client's.
        pipe->paused = true;
        expiresNever();
        return;
      }
    }
    renewInactivity();
    auto piece = std::make_shared<std::string>();
    const size_t want = std::min(pipeLeft, kPieceBytes);
    piece->resize_and_overwrite(want, [](char*, size_t n) { return n; });
    sock.async_read_some(asio::buffer(piece->data(), want),
                         [self = shared_from_this(), piece](beast::error_code ec, size_t n) {
                           self->onBodyPiece(ec, std::move(*piece), n);
                         });
  }

  void onBodyPiece(beast::error_code ec, std::string piece, size_t n) {
    if (ec) return close();  // the handler's next read fails
    pipeLeft -= n;
    {
      std::lock_guard lk(pipe->mu);
      if (!pipe->dropping) {
        piece.resize(n);
        pipe->pieces.push_back(std::move(piece));
        pipe->queued += n;
      }
      pipe->ended = pipeLeft == 0;
    }
    pipe->cv.notify_all();
    pumpBody();
  }

  void onStreamHandlerDone() {
    handlerDone = true;
    if (phase == Phase::Closing) return;
    bool wasPaused;
    {
      std::lock_guard lk(pipe->mu);
      pipe->dropping = true;
      pipe->pieces.clear();
      pipe->queued = 0;
      wasPaused = pipe->paused;
      pipe->paused = false;
    }
    // The rest of the body, if any, is read and dropped before the reply.
    if (pipeLeft == 0 || wasPaused) pumpBody();
  }

  void readKnownBody() {
    std::string& body = ex->req.body();
    if (bodyRead == body.size()) {
      bodyPending = false;
      return dispatch();
    }
    renewInactivity();
    sock.async_read_some(asio::buffer(body.data() + bodyRead, body.size() - bodyRead),
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             if (ec) return self->close();
                             self->bodyRead += n;
                             self->readKnownBody();
                           });
  }

  void readChunked() {
    parser->eager(true);
    while (buf.size() > 0 && !parser->is_done()) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser->put(buf.data(), ec);
      } catch (const std::exception&) {
        return refuseHead(kBadRequest);
      }
      buf.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
        keepAlive = false;
        ex->bodyTooLarge = true;
        break;
      }
      if (ec) return close();
    }
    if (tooLarge || parser->is_done()) {
      bodyPending = tooLarge;  // the rest of a body past the limit stays unread
      ex->req = parser->release();
      return dispatch();
    }
    renewInactivity();
    sock.async_read_some(buf.prepare(65536), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf.commit(n);
      self->readChunked();
    });
  }

  void dispatch() {
    phase = Phase::Busy;
    expiresNever();
    bool here = false;
    try {
      here = srv.options.runInline && srv.options.runInline(*ex);
    } catch (...) {
    }
    if (here) {
      runHandler();
      return reply();
    }
    bool queued = srv.pool.Post([self = shared_from_this()]() mutable {
      self->runHandler();
      auto exec = self->sock.get_executor();
      asio::post(exec, [self = std::move(self)] { self->reply(); });
    });
    if (!queued) serviceUnavailable();
  }

  void runHandler() {
    try {
      srv.handler(*ex);
    } catch (...) {
      // Whatever a handler throws ends this request, never the process.
      internalError();
    }
  }

  void internalError() {
    ex->res = Response();
    ex->res.version(ex->req.version());
    WriteText(ex->res, 500, "500 Internal Server Error\n");
    keepAlive = false;
  }

  void serviceUnavailable() {
    ex->res = Response();
    ex->res.version(ex->req.version());
    WriteText(ex->res, 503, "503 Service Unavailable\n");
    keepAlive = false;
    reply();
  }

  void reply() {
    phase = Phase::Busy;
    // A value with a line break would end the head early or add fields of
    // its own: such a reply is never sent.
    if (!FieldsAreSafe(ex->res)) internalError();
    auto& res = ex->res;
    res.set(bhttp::field::date, httpDate());
    unsigned status = res.result_int();
    if (status < 200 || status == 204 || status == 304) {
      res.body().clear();
      res.erase(bhttp::field::content_length);
    } else {
      if (!res.body().empty() && res.find(bhttp::field::content_type) == res.end())
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      // A handler may ask for chunked framing; otherwise the length is known.
      if (!res.chunked()) res.content_length(res.body().size());
    }
    // A body left unread cannot be told from the next request.
    if (bodyPending || srv.stoppingFlag.load(std::memory_order_relaxed)) keepAlive = false;
    res.keep_alive(keepAlive);
    // A reply of known length is sent as its head and its body; chunked
    // framing is left to beast's serializer.
    if (res.chunked()) {
      sr.emplace(res);
      if (headOnly) sr->split(true);  // the header alone
    } else {
      formatHead(res, replyHead);
      replyBody = headOnly ? std::string_view() : std::string_view(res.body());
      // A small body joins the head: one buffer is one plain send.
      if (replyBody.size() <= kJoinedBody) replyHead.append(std::exchange(replyBody, {}));
      replySent = 0;
    }
    // Most replies fit the socket's buffer: written at once, they need no
    // timer and no trip through the event loop.
    beast::error_code ec;
    while (!ec && !replyWritten()) {
      if (sr) {
        bhttp::write_some(sock, *sr, ec);
      } else {
        replySent += replyBody.empty() ? sock.send(asio::buffer(replyHead) + replySent, 0, ec)
                                       : sock.send(unsent(), 0, ec);
      }
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return writeSome();
    onWrite(ec);
  }

  // The status line and the fields, as beast's serializer writes them.
  static void formatHead(const Response& res, std::string& out) {
    const unsigned v = res.version(), code = res.result_int();
    const char line[] = {'H', 'T', 'T', 'P', '/', char('0' + v / 10 % 10), '.', char('0' + v % 10), ' ',
                         char('0' + code / 100 % 10), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
    std::string_view reason = res.reason();
    if (reason.empty()) reason = bhttp::obsolete_reason(res.result());
    out.assign(line, sizeof line);
    out.append(reason).append("\r\n");
    for (const auto& f : res) out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    out.append("\r\n");
  }

  std::array<asio::const_buffer, 2> unsent() const {
    if (replySent < replyHead.size()) return {asio::buffer(replyHead) + replySent, asio::buffer(replyBody)};
    return {asio::buffer(replyBody) + (replySent - replyHead.size()), asio::const_buffer()};
  }

  bool replyWritten() {
    if (sr) return headOnly ? sr->is_header_done() : sr->is_done();
    return replySent == replyHead.size() + replyBody.size();
  }

  void writeSome() {
    renewInactivity();
    if (sr) {
      return bhttp::async_write_some(sock, *sr, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->onWrite(ec);
      });
    }
    sock.async_write_some(unsent(), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->replySent += n;
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return close();
    if (!replyWritten()) return writeSome();
    sr.reset();
    replyBody = {};
    ex.reset();
    pipe.reset();
    if (!keepAlive) return lingerThenClose();
    nextRequest(true);
  }

  // Ends the connection after its last reply. Bytes the client is still
  // sending (a refused body) are read and dropped for a short while, so that
  // closing does not reset the connection before the client has read the
  // reply.
  void lingerThenClose() {
    phase = Phase::Closing;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (!bodyPending && buf.size() == 0) return close();
    buf.clear();
    expiresAfter(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    sock.async_read_some(buf.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->buf.clear();
      self->drain();
    });
  }
};

void Server::Impl::accept() {
  acceptor->async_accept(*ios[next], [this](boost::system::error_code ec, Socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(boost::system::error_code ec, Socket sock) {
  try {
    if (!takeConnection(ec, std::move(sock))) return;
  } catch (...) {
    // Out of memory for this connection: it is dropped, the next is taken.
  }
  accept();
}

bool Server::Impl::takeConnection(boost::system::error_code ec, Socket sock) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu);
    if (stopping) {
      listenFd = -1;
      acceptor->close(ec);
      return false;
    }
    if (ec) {
      // Out of descriptors or memory, or a connection aborted before it was
      // taken: wait a little and go on accepting.
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](boost::system::error_code) { accept(); });
      return false;
    }
    if (sessions.size() >= options.maxConnections) {
      // Refused in a few non-blocking calls: a flood of refusals costs
      // nothing that lasts. The request, if already here, is read and
      // dropped first, so that closing does not reset the connection
      // before the client reads the refusal.
      int fd = sock.native_handle();
      char drop[4096];
      while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
      }
      [[maybe_unused]] auto sent =
          ::send(fd, kTooManyConnections.data(), kTooManyConnections.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      sock.close(ec);
    } else {
      session = std::make_shared<Session>(*this, std::move(sock));
      sessions.insert(session.get());
    }
  }
  if (session) {
    boost::system::error_code ignored;
    session->sock.set_option(tcp::no_delay(true), ignored);
    next = (next + 1) % running;
    asio::post(session->sock.get_executor(), [session] { session->start(); });
  }
  return true;
}

void Server::Impl::maybeFinish() {
  {
    std::lock_guard lk(mu);
    if (!stopping || finished || !sessions.empty()) return;
    finished = true;
  }
  for (auto& io : ios) io->stop();
  cv.notify_all();
}

void Server::Impl::eachSession(void (Session::*fn)()) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu);
    for (Session* s : sessions) {
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  // Each reference moves into its task, so that no connection ends here.
  for (auto& s : live) {
    auto exec = s->sock.get_executor();
    asio::post(exec, [s = std::move(s), fn] { (s.get()->*fn)(); });
  }
}

Server::Server(Handler handler) : Server(std::move(handler), Options{}) {}

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->serving; });
}

Error Server::Listen(const std::string& host, uint16_t port) {
  auto& acceptor = *impl_->acceptor;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return Error::New("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
    ep = tcp::endpoint(addr, port);
  }
  auto fail = [&](const char* op) {
    return Error::New(std::string("listen tcp ") + (host.empty() ? "" : host) + ":" + std::to_string(port) + ": " +
                      op + ": " + ec.message());
  };
  acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->port = acceptor.local_endpoint().port();
  // Each connection holds a descriptor: make room for the cap if the hard
  // limit allows it.
  if (struct rlimit rl; getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlim_t want = rlim_t(impl_->options.maxConnections) + 256;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
      rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  std::lock_guard lk(impl_->mu);
  impl_->listenFd = acceptor.native_handle();
  return Error();
}

uint16_t Server::Port() const { return impl_->port; }

size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

namespace {

// Runs a context until it is stopped. A handler that throws ends its own
// connection (its state is released as the exception passes); the thread
// goes on with the others.
void runContext(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

Error Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.stopping || im.serving) return Error();
    im.serving = true;
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < im.ios.size(); ++i) {
    try {
      threads.emplace_back([io = im.ios[i].get()] { runContext(*io); });
    } catch (const std::system_error&) {
      break;  // fewer I/O threads than asked for
    }
  }
  im.running = unsigned(threads.size()) + 1;
  asio::post(*im.ios[0], [&im] {
    if (im.acceptor->is_open()) im.accept();
  });
  runContext(*im.ios[0]);
  for (auto& t : threads) t.join();
  std::lock_guard lk(im.mu);
  im.serving = false;
  im.cv.notify_all();
  return Error();
}

Error Server::Shutdown(const Context& ctx) {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    im.stopping = true;
    im.stoppingFlag = true;
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  }
  im.maybeFinish();
  std::unique_lock lk(im.mu);
  while (!im.sessions.empty()) {
    lk.unlock();
    // Again and again, so that connections that turn idle after their reply
    // are closed too.
    im.eachSession(&Impl::Session::stopIfIdle);
    lk.lock();
    im.cv.wait_for(lk, std::chrono::milliseconds(50));
    if (im.sessions.empty()) break;
    if (ctx.Done()) {
      lk.unlock();
      Close();
      return ctx.Err();
    }
  }
  return Error();
}

void Server::Close() {
  auto& im = *impl_;
  im.cancelBase();
  {
    std::lock_guard lk(im.mu);
    im.stopping = true;
    im.stoppingFlag = true;
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  }
  im.eachSession(&Impl::Session::forceClose);
  im.maybeFinish();
}

}  // namespace common::http
