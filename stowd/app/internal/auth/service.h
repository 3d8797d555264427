// The token cache in front of the user API. Positive answers are kept until
// a sweep finds them older than the TTL; concurrent questions about one token
// are merged into one call of the checker behind it. Negative answers and
// errors are never stored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/sync.h"
#include "stowd/app/internal/auth/token_checker.h"

namespace stowd::auth {

class Service final : public TokenChecker {
 public:
  struct Deps {
    common::Duration validTokenTTL;
    common::Duration tokenTTLCheckPeriod;
    std::shared_ptr<TokenChecker> checker;  // the user API
    common::Logger logger;
  };
  explicit Service(Deps d);

  common::Result<bool> CheckToken(const common::Context& ctx, const std::string& token) override;
  // True for a stored valid token; nullopt for any other.
  std::optional<bool> Cached(const std::string& token) override;

  // The sweeper: one pass every check period, the first one period after the
  // start; returns when stop fires. The stored answers are left as they are.
  void StartPeriodicTTLCheck(const common::Context& stop);

  // One sweep pass as of now: drops every answer recorded before now - TTL.
  void cleanExpiredTokens(common::Clock::time_point now);

 private:
  common::Duration validTokenTTL_;
  common::Duration tokenTTLCheckPeriod_;
  std::map<std::string, common::Clock::time_point> validTokens_;
  std::mutex mu_;
  std::shared_ptr<TokenChecker> checker_;
  common::SingleFlight<bool> sfGroup_;
  common::Logger logger_;
};

}  // namespace stowd::auth
