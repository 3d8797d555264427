// The HTTP client of the discovery API: a per-attempt time limit, a retry
// count and a randomised, growing pause between attempts.
#pragma once

#include <cstdint>
#include <random>
#include <mutex>

#include "common/http_client.h"

namespace burrowd::discovery {

class RetryClient {
 public:
  RetryClient(common::Duration attemptTimeout, uint64_t retryCount);

  // Sends req once, or up to retryCount more times while attempts fail with
  // a transient transport error and retryable is set. Any HTTP answer is
  // final. The stop signal ends a pause and the operation at once.
  common::Result<common::HttpResponse> Do(const common::Context& stop, const common::HttpRequest& req,
                                          bool retryable) const;

  // The pause after attempt n (1-based): between base and twice base, where
  // base is half of min(2s, 100ms * 2^n), kept within 100ms and 2s.
  common::Duration Backoff(uint64_t attempt) const;

 private:
  common::HttpClient http_;
  uint64_t retryCount_;
  mutable std::mutex rngMu_;
  mutable std::mt19937_64 rng_;
};

}  // namespace burrowd::discovery
