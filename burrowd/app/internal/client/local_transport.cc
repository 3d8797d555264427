#include "burrowd/app/internal/client/local_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/asio_run.h"

namespace burrowd::client {

using common::Clock;
using common::Error;

LocalTransport::LocalTransport(std::string host, std::string port, Options options)
    : host_(std::move(host)), port_(std::move(port)), opts_(options) {
  addr_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
  sweeper_ = std::thread([this] { sweep(); });
}

LocalTransport::~LocalTransport() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  sweeper_.join();
  for (auto& c : idle_) ::close(c.fd);
}

void LocalTransport::sweep() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    while (!idle_.empty() && idle_.front().since + opts_.idleTimeout <= now) {
      ::close(idle_.front().fd);
      idle_.pop_front();
    }
    // With nothing idle the sweeper still wakes once per idleTimeout, so a
    // connection put back meanwhile is closed in time without waking it:
    // Put runs once per request, and a wake-up costs a thread switch.
    wakeAt_ = idle_.empty() ? now + opts_.idleTimeout : idle_.front().since + opts_.idleTimeout;
    cv_.wait_until(lk, wakeAt_);
  }
}

bool LooksOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

void setKeepAlive(int fd, common::Duration period) {
  int on = 1;
  int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

Error LocalTransport::Get(asio::io_context& io, std::optional<beast::tcp_stream>& out, bool* reused) {
  *reused = false;
  for (;;) {
    std::optional<Idle> c;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) break;
      c = idle_.back();
      idle_.pop_back();
    }
    if (!LooksOpen(c->fd)) {
      ::close(c->fd);
      continue;
    }
    out.emplace(io);
    boost::system::error_code ec;
    out->socket().assign(c->protocol, c->fd, ec);
    if (ec) {
      ::close(c->fd);
      out.reset();
      continue;
    }
    *reused = true;
    return Error();
  }

  auto dialErr = [&](const std::string& what) { return Error::New("dial tcp " + addr_ + ": " + what); };
  out.emplace(io);
  out->expires_after(opts_.connectTimeout);
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::resolver::results_type endpoints;
  auto r = common::RunOp(io, [&](auto h) {
    resolver.async_resolve(host_, port_, [&endpoints, h](boost::system::error_code ec, auto results) mutable {
      endpoints = std::move(results);
      h(ec);
    });
  });
  if (r.ec) {
    out.reset();
    return dialErr("lookup " + host_ + ": " + r.ec.message());
  }
  r = common::RunOp(io, [&](auto h) {
    out->async_connect(endpoints, [h](boost::system::error_code ec, const auto&) mutable { h(ec); });
  });
  if (r.ec) {
    out.reset();
    return dialErr(r.ec == beast::error::timeout ? "i/o timeout" : "connect: " + r.ec.message());
  }
  out->socket().set_option(asio::ip::tcp::no_delay(true));
  setKeepAlive(out->socket().native_handle(), opts_.keepAlive);
  return Error();
}

void LocalTransport::Put(std::optional<beast::tcp_stream>& conn) {
  boost::system::error_code ec;
  auto protocol = conn->socket().local_endpoint(ec).protocol();
  if (ec) {
    conn.reset();
    return;
  }
  int fd = conn->socket().release(ec);
  conn.reset();
  if (ec) return;
  std::lock_guard lk(mu_);
  if (stopping_ || idle_.size() + kept_ >= opts_.maxIdle) {
    ::close(fd);
    return;
  }
  auto now = Clock::now();
  idle_.push_back(Idle{fd, protocol, now});
  if (wakeAt_ > now + opts_.idleTimeout) cv_.notify_all();
}

bool LocalTransport::Keep() {
  std::lock_guard lk(mu_);
  if (stopping_ || idle_.size() + kept_ >= opts_.maxIdle) return false;
  ++kept_;
  return true;
}

void LocalTransport::Unkeep() {
  std::lock_guard lk(mu_);
  --kept_;
}

}  // namespace burrowd::client
