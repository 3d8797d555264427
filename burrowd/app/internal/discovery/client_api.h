// The client side of the tunnel discovery API: nine calls under
// <base>/burrowd, identified by the X-Burrowd-ID and X-Burrowd-Epoch headers.
#pragma once

#include <memory>
#include <string>

#include "burrowd/app/internal/discovery/registry_api.h"
#include "burrowd/app/internal/discovery/retry_client.h"

namespace burrowd::discovery {

class ClientAPI : public RegistryAPI {
 public:
  // tunnelDiscoveryAddr is used as given (a trailing slash stays).
  ClientAPI(std::string tunnelDiscoveryAddr, std::shared_ptr<const RetryClient> http);

  Error CheckConnectionExistence(const Context& stop, const models::BurrowdIdentity& id) override;
  Result<bool> ConnectionRequestExists(const Context& stop, const models::BurrowdIdentity& id) override;
  Result<models::BurrowdConnection> CreateConnection(const Context& stop, const models::BurrowdIdentity& id) override;
  Result<models::BurrowdConnection> CreateConnectionSkipServer(const Context& stop, const models::BurrowdIdentity& id,
                                                               const std::string& skipAddr) override;
  Error DeleteClient(const Context& stop, const models::BurrowdIdentity& id) override;
  Error DeleteConnection(const Context& stop, const models::BurrowdIdentity& id) override;
  Error Heartbeat(const Context& stop, const models::BurrowdIdentity& id) override;
  Result<models::TunnelEntityRegisterResult> Register(const Context& stop, const std::string& clientID) override;
  Error UpdateConnection(const Context& stop, const models::UpdateBurrowdConnection& update) override;

 private:
  std::string requestAddr() const { return tunnelDiscoveryAddr_ + "/burrowd"; }
  // Sends one call and checks its status against want (0: any status).
  Result<common::HttpResponse> call(const Context& stop, const char* method, const std::string& path,
                                    const models::BurrowdIdentity& id, std::string body, bool retryable,
                                    long want) const;
  Result<models::BurrowdConnection> create(const Context& stop, const models::BurrowdIdentity& id,
                                           std::string body) const;

  std::string tunnelDiscoveryAddr_;
  std::shared_ptr<const RetryClient> http_;
};

}  // namespace burrowd::discovery
