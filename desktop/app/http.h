// The desktop program's client of the user API: box registration, the
// temporary customer, one-time sign-in tokens and the customer's deletion.
//
// Every operation takes the caller's Context, which bounds each request
// together with the client's overall limit per request; cancelling it makes
// the request fail as a transport error. The client holds no mutable state
// and may be used by several threads at once.
#pragma once

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/log.h"
#include "desktop/app/box.h"
#include "desktop/app/sign_in.h"

namespace desktop::app {

// Base addresses fixed when the program is built.
struct Config {
  std::string TunnelDiscoveryBaseAddr;
  std::string ParceloBaseAddr;  // the user API
  std::string CustomerUIBaseAddr;
};

// Limit on one user API request as a whole: connecting, sending, waiting,
// reading.
inline constexpr std::chrono::seconds kUserAPITimeout{30};

class Client {
 public:
  Client(std::string baseAddr, common::Logger logger, common::Duration timeout = kUserAPITimeout);

  // Registers a new box and signs a new temporary customer up. On success
  // session holds all five values; on failure it is emptied. Every call
  // starts from scratch with new ids and passwords.
  common::Error Init(const common::Context& ctx, Session& session) const;

  // Fetches a fresh one-time token and builds the sign-in link; the link
  // expires 240 s after now, the caller's time taken before it asked.
  common::Result<SignInLink> PrepareSignIn(const common::Context& ctx, const std::string& customerUIBaseAddr,
                                           common::Clock::time_point now, const Session& session) const;

  // Deletes the temporary customer; failures are only logged.
  void DeleteUser(const common::Context& ctx, const Session& session) const;

 private:
  common::Result<std::string> registerBox(const common::Context& ctx, const std::string& boxID) const;
  common::Error signUp(const common::Context& ctx, const std::string& boxID, const std::string& boxToken,
                       const std::string& login, const std::string& password) const;
  common::Result<std::string> fetchOneTimeAuthToken(const common::Context& ctx, const Session& session) const;

  std::string baseAddr_;
  common::HttpClient http_;
  common::Logger logger_;
};

}  // namespace desktop::app
