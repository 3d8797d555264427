#include "stowd/app/internal/cipher/key_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace stowd::cipher {

KeyPool::KeyPool(const std::vector<std::string>& passwords, const common::Context& stop, Options options)
    : options_(options) {
  for (const auto& p : passwords) {
    if (!p.empty()) ready_[p];
  }
  if (ready_.empty() || options_.perPassword == 0 || stop.Done()) return;
  thread_ = std::thread([this] { refill(); });
  onStop_ = stop.OnDone([this] { stopRefill(); });
}

KeyPool::~KeyPool() {
  onStop_.Reset();
  stopRefill();
  if (thread_.joinable()) thread_.join();
}

void KeyPool::stopRefill() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  wake_.notify_all();
}

common::Result<std::unique_ptr<SaltedKey>> KeyPool::Take(std::string_view password) {
  {
    std::lock_guard lk(mu_);
    auto it = ready_.find(password);
    if (it != ready_.end() && !it->second.empty()) {
      auto pair = std::move(it->second.front());
      it->second.pop_front();
      wake_.notify_one();
      return pair;
    }
  }
  return DeriveSaltedKey(password, options_.iterations);
}

size_t KeyPool::Ready(std::string_view password) const {
  std::lock_guard lk(mu_);
  auto it = ready_.find(password);
  return it == ready_.end() ? 0 : it->second.size();
}

void KeyPool::refill() {
  pthread_setname_np(pthread_self(), "keypool");
  // Only this thread: on Linux each thread has a nice value of its own. Work
  // at the lowest priority is never taken from a request: when the cores are
  // busy the pool stays empty and requests derive their own keys.
  setpriority(PRIO_PROCESS, id_t(gettid()), options_.niceness);

  std::unique_lock lk(mu_);
  while (true) {
    // The password with the fewest ready pairs, if it lacks any.
    auto lacking = [this] {
      auto best = ready_.end();
      for (auto it = ready_.begin(); it != ready_.end(); ++it) {
        if (it->second.size() < options_.perPassword &&
            (best == ready_.end() || it->second.size() < best->second.size()))
          best = it;
      }
      return best;
    };
    wake_.wait(lk, [&] { return stopping_ || lacking() != ready_.end(); });
    if (stopping_) return;
    auto it = lacking();
    const std::string& password = it->first;  // map nodes stay put
    lk.unlock();
    auto pair = DeriveSaltedKey(password, options_.iterations);
    lk.lock();
    if (pair) {
      it->second.push_back(std::move(*pair));
    } else {
      // The random source failed; requests will report it. Try again later
      // rather than spin.
      wake_.wait_for(lk, std::chrono::seconds(1), [this] { return stopping_; });
    }
  }
}

}  // namespace stowd::cipher
