// Cancellation signals.
//
// A Context fires once, by its cancel function, when its deadline passes or
// when its parent fires. Copies share one signal. A default-constructed
// Context never fires. Callbacks registered with OnDone run once when the
// signal fires (at once, on the caller's thread, if it already has); dropping
// the returned handle unregisters the callback and waits if it is running on
// another thread, so a callback never outlives its handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"

namespace common {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&&) noexcept = default;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle();
  // Unregisters now (same as destroying the handle).
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // background: never fires

  bool Done() const;
  // Nil until the signal fired; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  void Wait() const;
  // Waits at most d; true when the signal has fired.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  std::optional<Clock::time_point> Deadline() const;

  [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that fires when cancel is called or the parent fires.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also fires at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d unless ctx fires first; true when the full time passed.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace common
