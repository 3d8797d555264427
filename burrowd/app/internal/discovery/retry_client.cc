/*
 * Repeats a request after transient transport failures, with a randomised pause that doubles up to
 * a cap. Do numbers attempts from 1 and passes that number to Backoff.
 */
#include "burrowd/app/internal/discovery/retry_client.h"

#include <algorithm>

namespace burrowd::discovery {

using namespace std::chrono_literals;

RetryClient::RetryClient(common::Duration attemptTimeout, uint64_t retryCount)
    : http_(attemptTimeout), retryCount_(retryCount), rng_(std::random_device{}()) {}

common::Duration RetryClient::Backoff(uint64_t attempt) const {
  const common::Duration minWait = 100ms, maxWait = 2s;
  common::Duration cap = maxWait;
  // Attempt 1 gives a cap of 200ms and a pause of 100-200ms; from attempt 5 on (3200ms) the 2s cap
  // rules. The bound of 32 keeps the shift and the product from overflowing.
  if (attempt < 32) cap = std::min<common::Duration>(maxWait, minWait * (int64_t(1) << attempt));
  common::Duration base = cap / 2;
  int64_t jitter;
  {
    std::lock_guard lk(rngMu_);
    jitter = std::uniform_int_distribution<int64_t>(0, base.count())(rng_);
  }
  return std::clamp(base + common::Duration(jitter), minWait, maxWait);
}

common::Result<common::HttpResponse> RetryClient::Do(const common::Context& stop, const common::HttpRequest& req,
                                                     bool retryable) const {
  for (uint64_t attempt = 1;; ++attempt) {
    auto res = http_.Do(stop, req);
    // The count covers retries, not attempts: with 8, the ninth failure is returned.
    if (res || !retryable || common::FailureOf(res.error()) != common::FailureKind::Transient || attempt > retryCount_)
      return res;
    if (!common::SleepFor(stop, Backoff(attempt))) return common::Fail(stop.Err());
  }
}

}  // namespace burrowd::discovery
