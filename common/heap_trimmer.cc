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

void HeapTrimmer::begin() {
  std::lock_guard lk(mu_);
  ++active_;
}

void HeapTrimmer::end() {
  bool idle;
  {
    std::lock_guard lk(mu_);
    idle = --active_ == 0;
    if (idle) {
      worked_ = true;
      idleSince_ = std::chrono::steady_clock::now();
    }
  }
  if (idle) cv_.notify_all();
}

void HeapTrimmer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || (worked_ && active_ == 0); });
    if (stop_) return;
    // Quiet for the whole period since the last piece of work ended.
    if (cv_.wait_until(lk, idleSince_ + quiet_, [&] { return stop_ || active_ > 0; })) {
      if (stop_) return;
      continue;  // busy again: wait for the end of this burst
    }
    if (std::chrono::steady_clock::now() < idleSince_ + quiet_) continue;  // more work came and went
    worked_ = false;
    lk.unlock();
    trim_();
    lk.lock();
  }
}

}  // namespace common
