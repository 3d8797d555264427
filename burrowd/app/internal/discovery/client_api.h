// The client side of the tunnel discovery API: nine calls under
// <base>/burrowd, identified by the X-Burrowd-ID and X-Burrowd-Epoch headers.
#pragma once

#include <memory>
#include <string>

#include "burrowd/app/internal/discovery/registry_api.h"
#include "burrowd/app/internal/discovery/retry_client.h"

namespace burrowd::discovery {

// Implements the registry operations over HTTP. It remembers no identity or epoch: the caller
// passes them to each operation, and the epoch from Register is only returned. Neither member is
// reassigned after construction, so concurrent calls share just the retry client.
class ClientAPI : public RegistryAPI {
 public:
  // tunnelDiscoveryAddr is used as given (a trailing slash stays).
  ClientAPI(std::string tunnelDiscoveryAddr, std::shared_ptr<const RetryClient> http);

  common::Error CheckConnectionExistence(const common::Context& stop, const models::BurrowdIdentity& id) override;
  // Asks whether a connection has been requested; an error means the answer is unknown and must
  // not be read as false.
  common::Result<bool> ConnectionRequestExists(const common::Context& stop, const models::BurrowdIdentity& id) override;
  common::Result<models::BurrowdConnection> CreateConnection(const common::Context& stop,
                                                             const models::BurrowdIdentity& id) override;
  common::Result<models::BurrowdConnection> CreateConnectionSkipServer(const common::Context& stop,
                                                                       const models::BurrowdIdentity& id,
                                                                       const std::string& skipAddr) override;
  common::Error DeleteClient(const common::Context& stop, const models::BurrowdIdentity& id) override;
  common::Error DeleteConnection(const common::Context& stop, const models::BurrowdIdentity& id) override;
  common::Error Heartbeat(const common::Context& stop, const models::BurrowdIdentity& id) override;
  // Takes only the client id, as the epoch is what this call obtains.
  common::Result<models::TunnelEntityRegisterResult> Register(const common::Context& stop,
                                                              const std::string& clientID) override;
  common::Error UpdateConnection(const common::Context& stop, const models::UpdateBurrowdConnection& update) override;

 private:
  std::string requestAddr() const { return tunnelDiscoveryAddr_ + "/burrowd"; }
  // Sends one call and checks its status against want (0: any status).
  common::Result<common::HttpResponse> call(const common::Context& stop, const char* method, const std::string& path,
                                            const models::BurrowdIdentity& id, std::string body, bool retryable,
                                            long want) const;
  // Shared by the two public create operations; an empty body means no server is to be skipped.
  common::Result<models::BurrowdConnection> create(const common::Context& stop, const models::BurrowdIdentity& id,
                                                   std::string body) const;

  std::string tunnelDiscoveryAddr_;
  // Shared ownership keeps the retry client alive for as long as this object, even if its creator
  // lets go of it.
  std::shared_ptr<const RetryClient> http_;
};

}  // namespace burrowd::discovery
