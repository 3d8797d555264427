/*
 * Owns the current tunnel server and swaps it for a new one when a byte count runs out. Each
 * server reports relayed bytes through a hook, and the report that uses up the count starts a
 * thread that stops the old server, sleeps and listens again. mu_ guards the change of servers,
 * while the countdown is atomic because relay threads update it together.
 */
#include "devcloud/tunnel/host.h"

#include <cstdio>

namespace devcloud::tunnel {

Host::Host(Options options) : opts_(std::move(options)) {
  opts_.onRelayed = [this](size_t bytes) { relayed(bytes); };
}

Host::~Host() { Stop(); }

common::Error Host::Start(const std::string& host, uint16_t tunnelPort, uint16_t publicPort) {
  host_ = host;
  tunnelPort_ = tunnelPort;
  publicPort_ = publicPort;
  std::lock_guard lk(mu_);
  return listenAndStart();
}

common::Error Host::listenAndStart() {
  // The caller holds mu_. The new server reaches server_ only once both ports listen, so a failure
  // leaves no half-started one there.
  auto server = std::make_unique<Server>(opts_);
  if (auto err = server->ListenTunnel(host_, tunnelPort_)) return err;
  if (auto err = server->ListenPublic(host_, publicPort_)) return err;
  // Port 0 is replaced by the port chosen, so a restart gets the same one.
  tunnelPort_ = server->TunnelPort();
  publicPort_ = server->PublicPort();
  server->Start();
  server_ = std::move(server);
  return common::Error();
}

void Host::RestartAfter(uint64_t afterBytes, common::Duration downFor) {
  // Stored before the count, because a relay thread may use up the count and read the pause right
  // after the next line.
  downForMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(downFor).count();
  bytesLeft_ = int64_t(afterBytes);
  if (afterBytes == 0) relayed(0);
}

void Host::relayed(size_t bytes) {
  int64_t left = bytesLeft_.load();
  while (left >= 0) {
    // With 100 left, a report of 60 leaves 40 and another 60 gives -20. That caller stores -1 and
    // alone starts the restart.
    int64_t next = left - int64_t(bytes);
    if (next > 0) {
      if (bytesLeft_.compare_exchange_weak(left, next)) return;
      continue;
    }
    if (!bytesLeft_.compare_exchange_weak(left, -1)) continue;
    // The relay calling this runs on a task of the server being stopped, so
    // the restart runs on a thread of its own. The previous one takes only
    // mu_, so joining it here cannot wait on us.
    std::lock_guard rk(restarterMu_);
    if (restarter_.joinable()) restarter_.join();
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
    restarter_ = std::thread([this, down = std::chrono::milliseconds(downForMs_.load())] { restart(down); });
    return;
  }
}

void Host::restart(common::Duration downFor) {
  std::unique_ptr<Server> old;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    old = std::move(server_);
  }
  // Stopping waits for the server's tasks, and these can take mu_ through relayed, so the lock is
  // not held here.
  if (old) old->Stop();
  old.reset();
  std::this_thread::sleep_for(downFor);
  std::lock_guard lk(mu_);
  // Stop may have been called during the pause, and then no new server may appear.
  if (stopped_) return;
  if (auto err = listenAndStart()) {
    std::fprintf(stderr, "tunnel server restart failed: %s\n", err.Message().c_str());
    return;
  }
  ++restarts_;
}

void Host::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  {
    std::lock_guard rk(restarterMu_);
    // With stopped_ set and the restarter finished, nothing can put a new server in place behind
    // the steps below.
    if (restarter_.joinable()) restarter_.join();
  }
  std::unique_ptr<Server> server;
  {
    std::lock_guard lk(mu_);
    server = std::move(server_);
  }
  if (server) server->Stop();
}

}  // namespace devcloud::tunnel
