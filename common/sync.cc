/*
 * Implements the blocking helpers, each guarding its state with one mutex. A task in a TaskGroup
 * records the first error under the lock, then cancels the shared context; Wait joins the threads
 * and returns that error. Ticker keeps an absolute next deadline, so time spent between waits does
 * not shift the schedule.
 */
#include "common/sync.h"

namespace common {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Error()> task) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task();
    if (err) {
      std::lock_guard lk2(mu_);
      if (!first_) first_ = err;
      // cancel outside the lock is not needed: callbacks never touch mu_
    }
    if (err) cancel_();
  });
}

// Joins outside the lock, since a failing task needs mu_ to finish. Loops because a task may call
// Go while others are joined.
Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  cancel_();
  std::lock_guard lk(mu_);
  return first_;
}

bool ConcurrentSet::AddIfAbsent(const std::string& key) {
  std::lock_guard lk(mu_);
  return items_.insert(key).second;
}

void ConcurrentSet::Remove(const std::string& key) {
  std::lock_guard lk(mu_);
  items_.erase(key);
}

bool ConcurrentSet::Contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return items_.count(key) > 0;
}

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  auto now = Clock::now();
  next_ += period_;
  // With period 10, a tick due at 10 and now 35, next_ becomes 20, then 40.
  if (next_ <= now) {
    // Drop the ticks that were missed.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

}  // namespace common
