#include "stowd/app/internal/auth/service.h"

namespace stowd::auth {

Service::Service(common::Duration validTokenTTL, common::Duration tokenTTLCheckPeriod,
                 std::shared_ptr<TokenChecker> checker, common::Logger logger)
    : validTokenTTL_(validTokenTTL),
      tokenTTLCheckPeriod_(tokenTTLCheckPeriod),
      checker_(std::move(checker)),
      logger_(std::move(logger)) {}

common::Result<bool> Service::CheckToken(const common::Context& ctx, const std::string& token) {
  {
    std::lock_guard lk(mu_);
    if (validTokens_.contains(token)) return true;
  }
  // The merged call runs under the signal of the caller that started it; if
  // that one is cancelled, everyone who waited gets the same error.
  auto outcome = sfGroup_.Do(token, [&]() -> std::pair<bool, common::Error> {
    auto r = checker_->CheckToken(ctx, token);
    if (!r) return {false, r.error()};
    return {*r, common::Error()};
  });
  if (outcome.err) return common::Fail(outcome.err);
  if (outcome.value) {
    std::lock_guard lk(mu_);
    validTokens_[token] = common::Clock::now();
  }
  return outcome.value;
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

std::shared_ptr<Service> New(common::Duration validTokenTTL, common::Duration tokenTTLCheckPeriod,
                             std::shared_ptr<TokenChecker> checker, common::Logger logger) {
  return std::make_shared<Service>(validTokenTTL, tokenTTLCheckPeriod, std::move(checker), std::move(logger));
}

}  // namespace stowd::auth
