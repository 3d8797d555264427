// Runs the stand-in tunnel server on fixed ports and can restart it, as a
// real tunnel server going down and coming back: every stream and public
// connection is cut, the listeners close, and after a pause a fresh server
// listens on the same ports. Tests use it to break transfers mid-way.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "devcloud/tunnel/server.h"

namespace devcloud::tunnel {

class Host {
 public:
  explicit Host(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens (port 0: any free port; the chosen ports are kept for restarts)
  // and starts serving.
  common::Error Start(const std::string& host, uint16_t tunnelPort, uint16_t publicPort);
  uint16_t TunnelPort() const { return tunnelPort_; }
  uint16_t PublicPort() const { return publicPort_; }

  // Restarts the server once afterBytes more body bytes have been relayed
  // (0: now), staying down for downFor. A later call replaces a pending one.
  void RestartAfter(uint64_t afterBytes, common::Duration downFor);
  uint64_t Restarts() const { return restarts_.load(); }

  void Stop();

 private:
  void relayed(size_t bytes);
  void restart(common::Duration downFor);
  common::Error listenAndStart();

  Options opts_;
  std::string host_;
  uint16_t tunnelPort_ = 0, publicPort_ = 0;

  std::mutex mu_;  // guards server_, stopped_
  std::unique_ptr<Server> server_;
  bool stopped_ = false;
  std::mutex restarterMu_;  // taken before mu_, never by the restarter itself
  std::thread restarter_;

  std::atomic<int64_t> bytesLeft_{-1};  // negative: no restart pending
  std::atomic<int64_t> downForMs_{0};
  std::atomic<uint64_t> restarts_{0};
};

}  // namespace devcloud::tunnel
