// Gives freed heap memory back to the system once a burst of work is over.
//
// A server that keeps large blocks on its heap for speed (several MiB per
// request, many threads, each with an arena of its own) would otherwise stay
// at the peak of its busiest moment. Work is wrapped in a Scope; once no
// scope has been open for the quiet period, one background thread trims the
// heap (malloc_trim), at most once per burst. While work runs nothing is
// trimmed, so its speed is not touched, and a scope costs two atomic
// operations: the background thread looks at the work once per quiet period
// during a burst and sleeps untouched between bursts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace common {

class HeapTrimmer {
 public:
  // trim: what gives memory back (default: malloc_trim(0)); for tests.
  explicit HeapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim = nullptr);
  ~HeapTrimmer();  // stops the background thread
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  class Scope {
   public:
    explicit Scope(HeapTrimmer& t) : t_(t) { t_.begin(); }
    ~Scope() { t_.end(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeapTrimmer& t_;
  };

 private:
  void begin();
  void end();
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  std::atomic<size_t> active_{0};
  std::atomic<uint64_t> ended_{0};   // scopes ended so far
  std::atomic<bool> parked_{false};  // the thread sleeps until work ends
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace common
