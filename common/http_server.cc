#include "common/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/http_connection.h"

namespace common::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\ntoo many connections\n";

// The client's address as shares of the cap count it: an IPv4 client on a
// dual-stack socket by its IPv4 address.
asio::ip::address clientAddress(const Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

struct Server::Impl : ConnectionHost {
  Impl(Handler h, Options o) : ConnectionHost(std::move(h), std::move(o)) {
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

  void Forget(Connection* c) override;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // stopping and every connection gone: the I/O threads end
  bool serving = false;   // Serve is running
  int listenFd = -1;      // -1 once the listening socket is shut down
  struct Client {
    std::string address;
    bool loopback;
  };
  std::unordered_map<Connection*, Client> connections;
  std::unordered_map<std::string, size_t> perAddress;  // connections by client address
  size_t remote = 0;                                   // connections from beyond loopback
  CancelFunc cancelBase;

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  unsigned running = 1;  // contexts with a thread; touched by the accepting context only
  unsigned next = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  uint16_t port = 0;

  void accept();
  void onAccept(boost::system::error_code ec, Socket sock);
  // False when accepting is over or waits for a retry.
  bool takeConnection(boost::system::error_code ec, Socket sock);
  // Whether a client at this address may have one more connection; mu held.
  bool admits(const std::string& address, bool loopback) const;
  // Stops the I/O threads once stopping and no connection is left.
  void maybeFinish();
  // Asks every connection to run fn on its own thread.
  void eachConnection(void (Connection::*fn)());
};

void Server::Impl::accept() {
  acceptor->async_accept(*ios[next],
                         [this](boost::system::error_code ec, Socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(boost::system::error_code ec, Socket sock) {
  try {
    if (!takeConnection(ec, std::move(sock))) return;
  } catch (const std::exception& e) {
    // Out of memory for this connection: it is dropped, the next is taken.
    options.logger.Debug("http connection dropped", {{"err", e.what()}});
  }
  accept();
}

bool Server::Impl::admits(const std::string& address, bool loopback) const {
  if (connections.size() >= options.maxConnections) return false;
  if (!loopback && remote + options.loopbackReserve >= options.maxConnections) return false;
  if (options.perAddress == 0) return true;
  auto it = perAddress.find(address);
  return it == perAddress.end() || it->second < options.perAddress;
}

bool Server::Impl::takeConnection(boost::system::error_code ec, Socket sock) {
  std::shared_ptr<Connection> conn;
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
    const auto addr = clientAddress(sock);
    std::string address = addr.to_string();
    const bool loopback = addr.is_loopback();
    if (!admits(address, loopback)) {
      // Refused in a few non-blocking calls: a flood of refusals costs
      // nothing that lasts. The request, if already here, is read and
      // dropped first, so that closing does not reset the connection
      // before the client reads the refusal.
      int fd = sock.native_handle();
      char drop[4096];
      while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
      }
      [[maybe_unused]] auto sent = ::send(fd, kTooManyConnections.data(), kTooManyConnections.size(),
                                          MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      sock.close(ec);
    } else {
      conn = std::make_shared<Connection>(*this, std::move(sock), address);
      connections.emplace(conn.get(), Client{std::move(address), loopback});
      ++perAddress[conn->Address()];
      if (!loopback) ++remote;
    }
  }
  if (conn) {
    next = (next + 1) % running;
    asio::post(conn->Executor(), [conn] { conn->Start(); });
  }
  return true;
}

void Server::Impl::Forget(Connection* c) {
  {
    std::lock_guard lk(mu);
    auto it = connections.find(c);
    if (it != connections.end()) {
      auto pa = perAddress.find(it->second.address);
      if (pa != perAddress.end() && --pa->second == 0) perAddress.erase(pa);
      if (!it->second.loopback) --remote;
      connections.erase(it);
    }
  }
  cv.notify_all();
  maybeFinish();
}

void Server::Impl::maybeFinish() {
  {
    std::lock_guard lk(mu);
    if (!stopping || finished || !connections.empty()) return;
    finished = true;
  }
  for (auto& io : ios) io->stop();
  cv.notify_all();
}

void Server::Impl::eachConnection(void (Connection::*fn)()) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [c, _] : connections) {
      Connection* s = c;
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  // Each reference moves into its task, so that no connection ends here.
  for (auto& s : live) {
    auto exec = s->Executor();
    asio::post(exec, [s = std::move(s), fn] { (s.get()->*fn)(); });
  }
}

Server::Server(Handler handler) : Server(std::move(handler), Options{}) {}

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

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
    return Error::New(std::string("listen tcp ") + (host.empty() ? "" : host) + ":" + std::to_string(port) + ": " + op +
                      ": " + ec.message());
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
  return impl_->connections.size();
}

namespace {

// Runs a context until it is stopped. A handler that throws ends its own
// connection (its state is released as the exception passes); the thread
// goes on with the others.
void runContext(asio::io_context& io, const Logger& logger) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger.Debug("http I/O thread caught", {{"err", e.what()}});
    } catch (...) {
      logger.Debug("http I/O thread caught a non-standard exception");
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
      threads.emplace_back([io = im.ios[i].get(), &im] { runContext(*io, im.options.logger); });
    } catch (const std::system_error&) {
      break;  // fewer I/O threads than asked for
    }
  }
  im.running = unsigned(threads.size()) + 1;
  asio::post(*im.ios[0], [&im] {
    if (im.acceptor->is_open()) im.accept();
  });
  runContext(*im.ios[0], im.options.logger);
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
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  }
  im.maybeFinish();
  std::unique_lock lk(im.mu);
  while (!im.connections.empty()) {
    lk.unlock();
    // Again and again, so that connections that turn idle after their reply
    // are closed too.
    im.eachConnection(&Connection::StopIfIdle);
    lk.lock();
    im.cv.wait_for(lk, std::chrono::milliseconds(50));
    if (im.connections.empty()) break;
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
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  }
  im.eachConnection(&Connection::ForceClose);
  im.maybeFinish();
}

ServeResult ServeUntil(Server& server, const Context& stop, std::chrono::milliseconds limit,
                       const std::function<void()>& onStop) {
  ServeResult out;
  // A failure to serve ends the wait as the stop signal does.
  auto [serving, servingFailed] = WithCancel(stop);
  std::thread serveThread([&server, &out, servingFailed = servingFailed] {
    out.serve = server.Serve();
    if (out.serve) servingFailed();
  });
  serving.Wait();
  if (!stop.Done()) {
    serveThread.join();
    return out;
  }
  if (onStop) onStop();
  auto [deadline, cancel] = WithTimeout(Context(), limit);
  out.shutdown = server.Shutdown(deadline);
  cancel();
  serveThread.join();
  return out;
}

}  // namespace common::http
