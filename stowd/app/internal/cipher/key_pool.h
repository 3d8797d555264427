// Chunk keys derived ahead of time.
//
// The key of an encrypted chunk depends only on the password and a fresh
// salt, never on the chunk's bytes, and its derivation costs as much as
// compressing and encrypting a whole chunk. A KeyPool keeps a few ready
// (salt, key) pairs per password, derived on a thread of its own at the
// lowest CPU priority, so a request finds its key waiting while another core
// would otherwise sit idle; when both cores are busy the pool simply runs
// dry and requests derive their own key, as they would without it.
//
// Every pair is handed out once and its key wiped when the holder drops it,
// so no salt is ever used for two chunks.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "stowd/app/internal/cipher/cipher.h"

namespace stowd::cipher {

class KeyPool {
 public:
  struct Options {
    // Ready pairs kept per password. Chunks are asked for one at a time per
    // client, and a pair is replaced in less time than a chunk takes, so a
    // few pairs cover several clients starting at once; more would only keep
    // more keys in memory.
    size_t perPassword = 4;
    // The chunk format fixes this; tests that only look at salts lower it.
    int iterations = kIterations;
    // The refill thread's nice value: the lowest priority, so that it only
    // uses a core nothing else wants. Tests that need the pool filled while
    // the machine is busy raise it.
    int niceness = 19;
  };

  // A pool for each non-empty password, filled at once in the background.
  // The refill thread ends when stop fires or the pool is destroyed;
  // without any non-empty password there is no thread.
  KeyPool(const std::vector<std::string>& passwords, const common::Context& stop, Options options);
  KeyPool(const std::vector<std::string>& passwords, const common::Context& stop)
      : KeyPool(passwords, stop, Options()) {}
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A ready pair for the password, or one derived here and now when none is
  // ready (or the password has no pool). Safe for any number of threads.
  common::Result<std::unique_ptr<SaltedKey>> Take(std::string_view password);

  // Pairs ready for the password now.
  size_t Ready(std::string_view password) const;

 private:
  void refill();
  void stopRefill();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Fixed at construction: only the queues change.
  std::map<std::string, std::deque<std::unique_ptr<SaltedKey>>, std::less<>> ready_;
  std::thread thread_;
  common::CallbackHandle onStop_;
};

}  // namespace stowd::cipher
