#include "common/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>

namespace common::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segs;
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

std::string httpDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reads a body of known length straight into the message: one allocation of
// the final size, no zero-fill and no pass through the read buffer, which a
// parser-fed read would make for every byte of a large upload.
void readBody(tcp::socket& sock, boost::beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser,
              boost::system::error_code& ec) {
  std::string& body = parser.get().body();
  const size_t have = body.size();  // bytes the parser took along with the head, if any
  const size_t left = size_t(*parser.content_length_remaining());
  const size_t buffered = std::min(buf.size(), left);
  // Reserved first: libstdc++ 12's resize_and_overwrite sets a wrong size
  // when it has to grow the string itself.
  body.reserve(have + left);
  body.resize_and_overwrite(have + left, [&](char* p, size_t n) {
    asio::buffer_copy(asio::buffer(p + have, buffered), buf.data());
    return n;
  });
  buf.consume(buffered);
  asio::read(sock, asio::buffer(body.data() + have + buffered, left - buffered), ec);
}

}  // namespace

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
  r.segments = splitPath(pattern.substr(sp + 1));
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

void Router::operator()(Exchange& ex) const {
  auto segs = splitPath(ex.path);
  const std::string method = ex.Method();
  const Route* found = nullptr;
  const Route* getFallback = nullptr;
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!match(r, segs, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    if (!found && r.method == method) found = &r;
    if (!getFallback && method == "HEAD" && r.method == "GET") getFallback = &r;
  }
  if (!found) found = getFallback;
  if (found) {
    match(*found, segs, &ex.params);
    found->handler(ex);
    return;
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
  Handler handler;
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  int listenFd = -1;  // guarded by mu; -1 once the accepting thread closed it

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  struct Conn {
    int fd;
    bool idle = true;
  };
  std::set<std::shared_ptr<Conn>> conns;
  int threads = 0;
  Context base;
  CancelFunc cancelBase;

  void serveConn(tcp::socket sock, std::shared_ptr<Conn> conn);
};

Server::Server(Handler handler) : Server(std::move(handler), Options{}) {}

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  std::tie(impl_->base, impl_->cancelBase) = WithCancel(Context());
}

Server::~Server() {
  Close();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->threads == 0; });
}

Error Server::Listen(const std::string& host, uint16_t port) {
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
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = tcp::endpoint(tcp::v4(), port);
    impl_->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.protocol() == tcp::v6()) impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->port = impl_->acceptor.local_endpoint().port();
  std::lock_guard lk(impl_->mu);
  impl_->listenFd = impl_->acceptor.native_handle();
  return Error();
}

uint16_t Server::Port() const { return impl_->port; }

Error Server::Serve() {
  auto& im = *impl_;
  for (;;) {
    tcp::socket sock(im.io);
    boost::system::error_code ec;
    im.acceptor.accept(sock, ec);
    {
      std::lock_guard lk(im.mu);
      if (im.stopping) {
        im.listenFd = -1;
        im.acceptor.close(ec);
        return Error();
      }
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::try_again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Error::New("accept tcp: " + ec.message());
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Impl::Conn>(Impl::Conn{sock.native_handle()});
    {
      std::lock_guard lk(im.mu);
      im.conns.insert(conn);
      ++im.threads;
    }
    std::thread([&im, s = std::move(sock), conn]() mutable { im.serveConn(std::move(s), conn); }).detach();
  }
}

void Server::Impl::serveConn(tcp::socket sock, std::shared_ptr<Conn> conn) {
  boost::system::error_code ec;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  boost::beast::flat_buffer buf;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
      conn->idle = true;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(uint32_t(options.headerLimit));
    parser.body_limit(options.bodyLimit);
    bhttp::read_header(sock, buf, parser, ec);
    {
      std::lock_guard lk(mu);
      conn->idle = false;
    }
    bool tooLarge = false;
    if (ec == bhttp::error::body_limit) {
      tooLarge = true;  // a declared length past the limit is caught with the head
      ec = {};
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && buf.size() > 0) {
        // A malformed head: answer 400 and drop the connection, like most servers.
        static const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Connection: close\r\n\r\n400 Bad Request";
        asio::write(sock, asio::buffer(kBad, sizeof kBad - 1), ec);
      }
      break;
    }
    if (!tooLarge && ieq(parser.get()[bhttp::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) break;
    }
    if (!tooLarge && !parser.is_done() && !parser.chunked() && parser.content_length_remaining()) {
      readBody(sock, buf, parser, ec);
      if (ec) break;
    } else if (!tooLarge && !parser.is_done()) {
      bhttp::read(sock, buf, parser, ec);
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (ec) {
        break;
      }
    }
    Exchange ex;
    ex.req = parser.release();
    ex.bodyTooLarge = tooLarge;
    ex.ctx = base;
    ex.remoteAddr = remote;
    std::string_view target = ex.req.target();
    size_t q = target.find('?');
    ex.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) ex.rawQuery = std::string(target.substr(q + 1));
    ex.res.version(ex.req.version());
    ex.res.result(200);
    bool keepAlive = ex.req.keep_alive() && !tooLarge;
    handler(ex);
    auto& res = ex.res;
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
    {
      std::lock_guard lk(mu);
      if (stopping) keepAlive = false;
    }
    res.keep_alive(keepAlive);
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (ex.req.method() == bhttp::verb::head) {
      bhttp::write_header(sock, sr, ec);
    } else {
      bhttp::write(sock, sr, ec);
    }
    if (ec || !keepAlive) break;
  }
  {
    std::lock_guard lk(mu);
    conns.erase(conn);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
  std::lock_guard lk(mu);
  --threads;
  cv.notify_all();
}

Error Server::Shutdown(const Context& ctx) {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    im.stopping = true;
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
    for (auto& c : im.conns) {
      if (c->idle) ::shutdown(c->fd, SHUT_RD);
    }
  }
  std::unique_lock lk(im.mu);
  for (;;) {
    if (im.threads == 0) return Error();
    // Poll so that connections that turn idle after their reply get closed too.
    im.cv.wait_for(lk, std::chrono::milliseconds(50));
    if (im.threads == 0) return Error();
    if (ctx.Done()) {
      lk.unlock();
      Close();
      return ctx.Err();
    }
    for (auto& c : im.conns) {
      if (c->idle) ::shutdown(c->fd, SHUT_RD);
    }
  }
}

void Server::Close() {
  auto& im = *impl_;
  im.cancelBase();
  std::lock_guard lk(im.mu);
  im.stopping = true;
  if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  for (auto& c : im.conns) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace common::http
