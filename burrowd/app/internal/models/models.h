// Records exchanged between the tunnel client and the discovery API client.
#pragma once

#include <cstdint>
#include <string>

namespace burrowd::models {

// One incarnation of a tunnel client: its id and the epoch handed out at
// registration. Every call after registration carries both.
struct BurrowdIdentity {
  std::string ClientID;
  uint64_t Epoch = 0;
};

// The tunnel server assigned to the client.
struct BurrowdConnection {
  std::string ServerAddr;  // dialled over TCP, host:port
  std::string ServerName;  // presented and verified in the TLS handshake
};

struct UpdateBurrowdConnection {
  BurrowdIdentity Identity;
  bool IsActive = false;
};

struct TunnelEntityRegisterResult {
  uint64_t Epoch = 0;
};

}  // namespace burrowd::models
