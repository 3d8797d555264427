// The tunnel client: registers with the discovery API, heartbeats, opens a
// tunnel connection (a fixed number of streams) to the assigned tunnel
// server, watches it, closes it when idle, waits for a connection request,
// and deregisters when stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "burrowd/app/internal/client/stream.h"
#include "burrowd/app/internal/connection/connection.h"
#include "burrowd/app/internal/discovery/registry_api.h"
#include "common/log.h"

namespace burrowd::client {

struct TunnelOptions {
  common::Duration HeartbeatInterval{};
  common::Duration ServerPingTimeout{};
  common::Duration InactivityTimeout{};
  common::Duration ConnectionCloseTimeout{};
  common::Duration DeleteTimeout{};
  common::Duration ConnectionExistenceCheckInterval{};
};

extern const common::Error ErrPingAwaitTimeout;  // "tunnel server ping await timeout exceeded"

// The local address as a URL; fails with "local addr parse error: %v".
common::Result<LocalAddr> ParseLocalAddr(const std::string& text);

class Client {
 public:
  struct Deps {
    std::string id;
    common::Logger logger;
    LocalAddr localAddr;  // ParseLocalAddr
    connection::Timeouts localTimeouts;
    connection::Timeouts remoteTimeouts;
    uint16_t streamsCount = 1;  // 0 counts as 1
    TunnelOptions tunnelOptions;
    std::shared_ptr<discovery::RegistryAPI> registryAPI;
    common::Duration timeoutsCheckPeriod{};
    common::Duration connectionRequestCheckPeriod{};
    std::shared_ptr<boost::asio::ssl::context> tls;  // connection::NewTLSContext
  };
  explicit Client(Deps d);

  // Runs until stop fires and the client has deregistered. A non-nil result
  // is fatal: the process is to end with it (status 2).
  common::Error Run(const common::Context& stop);

 private:
  models::BurrowdIdentity identity(uint64_t epoch) const { return {id_, epoch}; }
  common::Error periodicHeartbeat(const common::Context& s2, uint64_t epoch);
  common::Error processTunnelConnection(const common::Context& s2, uint64_t epoch, const std::string& addr,
                                        const std::string& name);
  common::Result<std::unique_ptr<connection::Conn>> openRemoteConnection(const common::Context& s3,
                                                                         const std::string& addr,
                                                                         const std::string& name);
  common::Error waitForConnectionReqest(const common::Context& s2, uint64_t epoch);
  common::Error setIsActive(const common::Context& s3, uint64_t epoch, bool value);
  common::Error periodicConnectionExistenceCheck(const common::Context& s3, uint64_t epoch);
  common::Error periodicTimeoutsCheck(const common::Context& s3, uint64_t epoch);
  common::Error checkTimeouts(const common::Context& s3, uint64_t epoch);
  common::Clock::time_point lastRequestTime() const;
  common::Clock::time_point oldestPingTime() const;
  void deleteConnection(uint64_t epoch);

  std::string id_;
  LocalAddr localAddr_;
  connection::Timeouts localTimeouts_;
  connection::Timeouts remoteTimeouts_;
  common::Logger logger_;
  uint16_t streamsCount_ = 1;
  TunnelOptions tunnelOptions_;
  std::shared_ptr<discovery::RegistryAPI> registryAPI_;
  common::Duration timeoutsCheckPeriod_{};
  common::Duration connectionRequestCheckPeriod_{};
  std::vector<std::shared_ptr<stream>> streams_;
  std::atomic<bool> isActive_{false};
  std::atomic<bool> shouldBeClosed_{false};
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace burrowd::client
