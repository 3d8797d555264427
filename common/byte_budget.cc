#include "common/byte_budget.h"

namespace common {

std::shared_ptr<void> ByteBudget::Take(size_t n, std::chrono::milliseconds wait) {
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return held_ == 0 || held_ + n <= limit_; })) return nullptr;
    held_ += n;
  }
  // The token's deleter gives the share back; the pointer itself is unused.
  return std::shared_ptr<void>(this, [n](ByteBudget* b) { b->give(n); });
}

size_t ByteBudget::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void ByteBudget::give(size_t n) {
  {
    std::lock_guard lk(mu_);
    held_ -= n;
  }
  cv_.notify_all();
}

}  // namespace common
