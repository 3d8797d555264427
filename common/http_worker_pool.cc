#include "common/http_worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace common::http {

WorkerPool::WorkerPool(unsigned max, Logger logger) : max_(std::max(1u, max)), logger_(std::move(logger)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      // Out of threads: the ones there are take the job in turn.
      logger_.Debug("http worker not started", {{"err", e.what()}});
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // A job that cannot even hand its result back (out of memory) loses
      // its connection, which ends as its last reference goes.
      logger_.Debug("http worker job failed", {{"err", e.what()}});
    }
    job = nullptr;
    lk.lock();
  }
}

}  // namespace common::http
