/*
 * Pools sockets to the local server so that consecutive requests can skip the dial. Get takes the
 * newest idle socket and Put appends at the back, while a sweeper thread expires from the front.
 * The deque, the stop flag and the sweeper's wake time share one mutex, which is not held while
 * probing or dialling.
 */
#include "burrowd/app/internal/client/local_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace burrowd::client {

using common::Clock;
using common::Error;

LocalTransport::LocalTransport(std::string host, std::string port, Options options)
    : host_(std::move(host)), port_(std::move(port)), opts_(options) {
  // An IPv6 host needs brackets: "::1" with port "8080" gives "[::1]:8080".
  addr_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
  sweeper_ = std::thread([this] { sweep(); });
}

LocalTransport::~LocalTransport() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, or the sweeper could test the flag, miss the notify and sleep out its
    // full wait.
    stopping_ = true;
  }
  cv_.notify_all();
  sweeper_.join();
}

void LocalTransport::sweep() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    while (!idle_.empty() && idle_.front().since + opts_.idleTimeout <= now) idle_.pop_front();
    // With nothing idle the sweeper still wakes once per idleTimeout, so a
    // connection put back meanwhile is closed in time without waking it:
    // Put runs once per request, and a wake-up costs a thread switch.
    wakeAt_ = idle_.empty() ? now + opts_.idleTimeout : idle_.front().since + opts_.idleTimeout;
    cv_.wait_until(lk, wakeAt_);
  }
}

namespace {

void setKeepAlive(int fd, common::Duration period) {
  int on = 1;
  // Whole seconds, at least 1: 500ms truncates to 0, which the socket options reject.
  int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

common::Result<common::net::Socket> LocalTransport::Get(const common::Context& ctx, bool* reused) {
  *reused = false;
  for (;;) {
    common::net::Socket c;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) break;
      c = std::move(idle_.back().sock);
      idle_.pop_back();
    }
    // A socket that fails this check is dropped and the next newest is tried.
    if (c.LooksIdle()) {
      *reused = true;
      return c;
    }
  }
  auto c = common::net::Dial(ctx, host_, port_, opts_.connectTimeout);
  if (!c) return common::Fail(Error::New("dial tcp " + addr_ + ": " + c.error().Message()));
  setKeepAlive(c->Fd(), opts_.keepAlive);
  return c;
}

void LocalTransport::Put(common::net::Socket conn) {
  std::lock_guard lk(mu_);
  if (stopping_ || idle_.size() >= opts_.maxIdle) return;
  // Read under the lock, so idle_ stays ordered by age and the sweeper need only test the front.
  auto now = Clock::now();
  idle_.push_back(Idle{std::move(conn), now});
  if (wakeAt_ > now + opts_.idleTimeout) cv_.notify_all();
}

}  // namespace burrowd::client
