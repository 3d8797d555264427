#include "common/heap_trimmer.h"

#include <malloc.h>

namespace common {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(trim ? std::move(trim) : [] { malloc_trim(0); }) {
  thread_ = std::thread([this] { run(); });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapTrimmer::begin() { active_.fetch_add(1); }

void HeapTrimmer::end() {
  ended_.fetch_add(1);
  active_.fetch_sub(1);
  // Only a parked thread needs waking, once per burst; the order of the
  // counter above and this flag pairs with run() parking.
  if (parked_.load()) {
    std::lock_guard lk(mu_);
    cv_.notify_one();
  }
}

void HeapTrimmer::run() {
  uint64_t trimmedAt = 0;  // ended_ when the heap was last trimmed
  std::unique_lock lk(mu_);
  while (!stop_) {
    uint64_t seen = ended_.load();
    if (seen == trimmedAt) {
      // Nothing ended since the last trim: sleep until something does.
      parked_.store(true);
      cv_.wait(lk, [&] { return stop_ || ended_.load() != trimmedAt; });
      parked_.store(false);
      continue;
    }
    // Work ended: trim once a whole quiet period passes with none running
    // and none ending.
    if (cv_.wait_for(lk, quiet_, [&] { return stop_; })) return;
    if (active_.load() > 0 || ended_.load() != seen) continue;
    lk.unlock();
    trim_();
    lk.lock();
    trimmedAt = seen;
  }
}

}  // namespace common
