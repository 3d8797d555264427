// Threads for handlers that may block, started as work arrives and kept
// until the pool ends, never more than the maximum. The caller bounds the
// queue (the server queues at most one job per connection). A job that
// throws loses only itself: the error is logged and the thread goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"

namespace common::http {

class WorkerPool {
 public:
  WorkerPool(unsigned max, Logger logger);
  ~WorkerPool();  // runs what is queued, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false when there is no thread to run it and none can be
  // started.
  bool Post(std::function<void()> job);

 private:
  void run();

  const unsigned max_;
  const Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace common::http
