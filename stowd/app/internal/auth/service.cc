#include "stowd/app/internal/auth/service.h"

namespace stowd::auth {

Service::Service(Deps d)
    : validTokenTTL_(d.validTokenTTL),
      tokenTTLCheckPeriod_(d.tokenTTLCheckPeriod),
      checker_(std::move(d.checker)),
      logger_(std::move(d.logger)) {}

common::Result<bool> Service::CheckToken(const common::Context& ctx, const std::string& token) {
  {
    std::lock_guard lk(mu_);
    if (validTokens_.contains(token)) return true;
  }
  // The merged call runs under the signal of the caller that started it; if
  // that one is cancelled, everyone who waited gets the same error.
  auto outcome = sfGroup_.Do(token, [&] { return checker_->CheckToken(ctx, token); });
  if (outcome && *outcome) {
    std::lock_guard lk(mu_);
    validTokens_[token] = common::Clock::now();
  }
  return outcome;
}

std::optional<bool> Service::Cached(const std::string& token) {
  std::lock_guard lk(mu_);
  if (validTokens_.contains(token)) return true;
  return std::nullopt;
}

void Service::StartPeriodicTTLCheck(const common::Context& stop) {
  common::Ticker ticker(tokenTTLCheckPeriod_);
  while (ticker.Wait(stop)) cleanExpiredTokens(common::Clock::now());
}

void Service::cleanExpiredTokens(common::Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(validTokens_, [&](const auto& kv) { return kv.second + validTokenTTL_ < now; });
}

}  // namespace stowd::auth
