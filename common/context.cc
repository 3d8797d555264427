/*
 * Carries cancellation from parent contexts to their children and runs one background thread for
 * deadlines. Each State keeps its fired flag, reason and callbacks under its own mutex. Cancel
 * functions, the timer thread and the callback a child registers with its parent all end in
 * State::Fire, where the first call wins. Parents and timers hold weak pointers, so neither keeps
 * a child alive.
 */
#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace common {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the callback being run by the firing thread
  std::thread::id runner;
  CallbackHandle parentLink;
  uint64_t timerId = 0;

  void Fire(const Error& why);
  void Remove(uint64_t id);
};

namespace {

// One thread for every deadline in the process.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive statics
    return *t;
  }
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_++;
    byId_[id] = queue_.emplace(when, Entry{id, std::move(s)});
    // The new deadline may be the earliest, so the loop has to wake and work out its wait again.
    cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    queue_.erase(it->second);
    byId_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (auto when = first->first; Clock::now() < when) {
        // A copy: the entry may be removed while the lock is released.
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = first->second.state.lock();
      byId_.erase(first->second.id);
      queue_.erase(first);
      // Fire may call Remove, which takes mu_, so holding it here would deadlock. The reference is
      // dropped before locking again too, as freeing the state can run other destructors.
      lk.unlock();
      if (s) s->Fire(ErrDeadlineExceeded);
      s.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 1;
  std::multimap<Clock::time_point, Entry> queue_;
  // Multimap iterators stay valid while other entries come and go, so an id leads straight to its
  // entry even among equal deadlines.
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> byId_;
};

}  // namespace

void Context::State::Fire(const Error& why) {
  std::unique_lock lk(mu);
  if (done) return;
  done = true;
  err = why;
  cv.notify_all();
  runner = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    // The callback leaves the map before it runs, lowest id first, and runs unlocked so that it
    // may use this context. None can be added meanwhile, because OnDone runs late ones at once.
    auto fn = std::move(it->second);
    running = it->first;
    callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    running = 0;
    cv.notify_all();
  }
  // Both are taken under the lock but used after it. Dropping the link may wait for the parent's
  // callback, which needs this same mutex to call Fire here.
  uint64_t timer = timerId;
  timerId = 0;
  CallbackHandle link = std::move(parentLink);
  lk.unlock();
  if (timer) Timers::Get().Remove(timer);
  // link unregisters from the parent as it goes out of scope
}

void Context::State::Remove(uint64_t id) {
  std::unique_lock lk(mu);
  callbacks.erase(id);
  // Waiting on the firing thread itself would never end, so a callback that drops its own handle
  // goes straight on.
  if (running == id && runner != std::this_thread::get_id()) {
    cv.wait(lk, [&] { return running != id; });
  }
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CallbackHandle::~CallbackHandle() { Reset(); }

void CallbackHandle::Reset() {
  if (id_ == 0) return;
  // A handle emptied by the defaulted move constructor keeps its id, but its weak pointer no
  // longer locks, so nothing is removed.
  if (auto s = std::static_pointer_cast<Context::State>(state_.lock())) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

void Context::Wait() const {
  if (!s_) {
    // Never fires: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  CallbackHandle h;
  if (!s_) return h;
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    // Unlocked because fn may use this context: WithCancel's callback locks the same mutex to read
    // the reason.
    lk.unlock();
    fn();
    return h;
  }
  h.id_ = s_->nextId++;
  h.state_ = s_;
  s_->callbacks.emplace(h.id_, std::move(fn));
  return h;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context child;
  child.s_ = std::make_shared<Context::State>();
  if (parent.s_) {
    child.s_->deadline = parent.Deadline();
    std::weak_ptr<Context::State> weak = child.s_;
    std::weak_ptr<Context::State> weakParent = parent.s_;
    auto link = parent.OnDone([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (!s) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard lk(p->mu);
        why = p->err;
      }
      s->Fire(why);
    });
    std::lock_guard lk(child.s_->mu);
    // If the parent had already fired, the callback ran inside OnDone and the child is done. A
    // link not stored is dropped after lk unlocks, being declared before it, so waiting for the
    // parent's callback cannot block on the child's mutex.
    if (!child.s_->done) child.s_->parentLink = std::move(link);
  }
  std::weak_ptr<Context::State> weak = child.s_;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Fire(ErrCanceled);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  // With the parent due in 2s and 5s asked for, the parent fires first and passes its reason down,
  // so the child needs no timer.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child.s_->mu);
    child.s_->deadline = deadline;
  }
  uint64_t id = Timers::Get().Add(deadline, child.s_);
  std::unique_lock lk(child.s_->mu);
  // The child may have fired since Add, while timerId was still 0 and Fire had no timer to remove;
  // the entry is then removed here.
  if (child.s_->done) {
    lk.unlock();
    Timers::Get().Remove(id);
  } else {
    child.s_->timerId = id;
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace common
