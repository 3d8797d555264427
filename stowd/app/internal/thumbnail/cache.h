// The box's own store of made thumbnails: one file per key in a folder of
// its own, bounded by a total size with the least recently used evicted
// first. The use order lives in the files' modification times, so it
// survives a restart. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/log.h"

namespace stowd::thumbnail {

class Cache {
 public:
  // Opens (and makes) dir, indexes what an earlier run left there and
  // evicts down to maxBytes.
  static common::Result<std::shared_ptr<Cache>> Open(const std::string& dir, uint64_t maxBytes, common::Logger logger);

  // The bytes stored under key, marked as just used; nullopt when absent.
  std::optional<std::string> Get(const std::string& key);
  // Stores bytes under key (replacing any), then evicts the least recently
  // used entries until the total fits. An entry larger than the whole bound
  // is not kept.
  void Put(const std::string& key, const std::string& bytes);

  uint64_t TotalBytes() const;

  Cache(std::string dir, uint64_t maxBytes, common::Logger logger)
      : dir_(std::move(dir)), maxBytes_(maxBytes), logger_(std::move(logger)) {}

 private:
  struct Entry {
    uint64_t size;
    std::list<std::string>::iterator pos;  // in lru_, most recent first
  };
  std::string fileOf(const std::string& key) const;
  // Under mu_: drops entries from the old end until the total fits; returns
  // their files for removal outside the lock.
  std::list<std::string> evictLocked();

  const std::string dir_;
  const uint64_t maxBytes_;
  common::Logger logger_;
  mutable std::mutex mu_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t total_ = 0;
};

}  // namespace stowd::thumbnail
