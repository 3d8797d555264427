// Concurrency helpers: wait group, task group, single-flight merger,
// concurrent set and periodic ticker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

// Counts running work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs tasks on threads of their own. The first task that fails cancels the
// group's context; Wait joins every thread and returns that first error.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();  // waits
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Go(std::function<Error()> task);
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

// Merges concurrent calls with the same key into one: the first caller runs
// fn, the others wait for its result and get the same.
template <class T>
class SingleFlight {
 public:
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      cv_.wait(lk, [&] { return c->result.has_value(); });
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_[key] = c;
    lk.unlock();
    Result<T> result = fn();
    lk.lock();
    c->result = result;
    calls_.erase(key);
    cv_.notify_all();
    return result;
  }

 private:
  struct Call {
    std::optional<Result<T>> result;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// Results that several tasks report, each under a tag, and a wait for the
// first of them. Reports that come later are kept, in order of arrival.
template <class Tag>
class FirstOf {
 public:
  struct Report {
    Tag tag;
    Error err;
  };

  void Add(Tag tag, Error err) {
    std::lock_guard lk(mu_);
    reports_.push_back({std::move(tag), std::move(err)});
    cv_.notify_all();
  }

  // Takes the earliest report; nullopt when ctx fires before there is one.
  std::optional<Report> Wait(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !reports_.empty() || ctx.Done(); });
    if (reports_.empty()) return std::nullopt;
    Report first = std::move(reports_.front());
    reports_.pop_front();
    return first;
  }

  // Takes every report not taken yet.
  std::deque<Report> Rest() {
    std::lock_guard lk(mu_);
    return std::exchange(reports_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> reports_;
};

// A set of texts with an atomic add-if-absent.
class ConcurrentSet {
 public:
  // True when key was absent and is now present.
  bool AddIfAbsent(const std::string& key);
  void Remove(const std::string& key);
  bool Contains(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> items_;
};

// Ticks every period; the first tick comes one period after construction.
// Ticks missed while the owner was busy are dropped, not queued.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick; false when ctx fired first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace common
