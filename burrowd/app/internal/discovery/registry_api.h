// The operations of the tunnel discovery API that the tunnel client uses.
#pragma once

#include <string>

#include "burrowd/app/internal/models/models.h"
#include "common/context.h"
#include "common/error.h"

namespace burrowd::discovery {

// Every operation takes the caller's stop signal first; its firing aborts the
// exchange and any further attempts. Safe for concurrent use.
class RegistryAPI {
 public:
  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~RegistryAPI() = default;
  // An empty error means the connection exists. ClientAPI reports a 404 and a failed transport
  // both as errors, told apart only by their content.
  virtual common::Error CheckConnectionExistence(const common::Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual common::Result<bool> ConnectionRequestExists(const common::Context& stop,
                                                       const models::BurrowdIdentity& id) = 0;
  virtual common::Result<models::BurrowdConnection> CreateConnection(const common::Context& stop,
                                                                     const models::BurrowdIdentity& id) = 0;
  // ClientAPI sends skipAddr as a wish in the request body and returns the server the answer names
  // without comparing the two.
  virtual common::Result<models::BurrowdConnection> CreateConnectionSkipServer(const common::Context& stop,
                                                                               const models::BurrowdIdentity& id,
                                                                               const std::string& skipAddr) = 0;
  virtual common::Error DeleteClient(const common::Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual common::Error DeleteConnection(const common::Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual common::Error Heartbeat(const common::Context& stop, const models::BurrowdIdentity& id) = 0;
  // Comes first in a client's life: the epoch in the result goes into the identity that the other
  // operations take.
  virtual common::Result<models::TunnelEntityRegisterResult> Register(const common::Context& stop,
                                                                      const std::string& clientID) = 0;
  // The identity travels inside update, so there is no separate parameter for it.
  virtual common::Error UpdateConnection(const common::Context& stop,
                                         const models::UpdateBurrowdConnection& update) = 0;
};

}  // namespace burrowd::discovery
