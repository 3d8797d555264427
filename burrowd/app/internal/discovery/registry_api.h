// The operations of the tunnel discovery API that the tunnel client uses.
#pragma once

#include <string>

#include "burrowd/app/internal/models/models.h"
#include "common/context.h"
#include "common/error.h"

namespace burrowd::discovery {

using common::Context;
using common::Error;
using common::Result;

// Every operation takes the caller's stop signal first; its firing aborts the
// exchange and any further attempts. Safe for concurrent use.
class RegistryAPI {
 public:
  virtual ~RegistryAPI() = default;
  virtual Error CheckConnectionExistence(const Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual Result<bool> ConnectionRequestExists(const Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual Result<models::BurrowdConnection> CreateConnection(const Context& stop,
                                                             const models::BurrowdIdentity& id) = 0;
  virtual Result<models::BurrowdConnection> CreateConnectionSkipServer(const Context& stop,
                                                                       const models::BurrowdIdentity& id,
                                                                       const std::string& skipAddr) = 0;
  virtual Error DeleteClient(const Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual Error DeleteConnection(const Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual Error Heartbeat(const Context& stop, const models::BurrowdIdentity& id) = 0;
  virtual Result<models::TunnelEntityRegisterResult> Register(const Context& stop, const std::string& clientID) = 0;
  virtual Error UpdateConnection(const Context& stop, const models::UpdateBurrowdConnection& update) = 0;
};

}  // namespace burrowd::discovery
