// A ceiling on bytes held at once by many requests (replies made whole in
// memory before they are sent, for example), shared by the whole process.
//
// Take reserves a share and hands back a token that returns it when the
// last copy goes; a request that finds no room waits for some, up to a
// limit, and then gets nothing. A single share larger than the ceiling is
// given when nothing else is held, so that no request is refused forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace common {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // A share of n bytes; nullptr when no room came within wait.
  std::shared_ptr<void> Take(size_t n, std::chrono::milliseconds wait);
  size_t Held() const;

 private:
  void give(size_t n);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
};

}  // namespace common
