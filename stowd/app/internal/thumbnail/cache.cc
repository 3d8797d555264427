/*
 * Keeps thumbnail bytes as files in one folder and tracks them in memory by a recency list, a map
 * from key to list position, and a running total, all guarded by mu_. Open checks the folder and
 * rebuilds that index from the files found there. Get and Put do the bulk reading and writing
 * outside the lock and touch the index under it. When the total exceeds the bound, evictLocked
 * takes old entries out of the index and hands back file names, which its caller unlinks after
 * unlocking. A key in the map has exactly one node in the list, and the total is the sum of the
 * map's sizes.
 */
#include "stowd/app/internal/thumbnail/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/uuid.h"

namespace stowd::thumbnail {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".thumb";

// The form of a SHA-256 digest in lower-case hex; upper-case digits do not match.
bool isKey(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

common::Result<std::shared_ptr<Cache>> Cache::Open(const std::string& dir, uint64_t maxBytes, common::Logger logger) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return common::Fail(common::Error::New("create thumbnail cache " + dir + ": " + ec.message()));
  // The default folder lies in the shared temporary folder: one that another
  // user made (or a link planted there) would see or feed the thumbnails.
  struct stat own {};
  // An existing folder passes create_directories without error, hence this check. lstat does not
  // follow a link in the last place, so a link to a folder fails S_ISDIR.
  if (::lstat(dir.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid())
    return common::Fail(common::Error::New("thumbnail cache " + dir + " is not a folder of this user's own"));
  if (::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::New("thumbnail cache " + dir + ": " + std::strerror(errno)));
  auto cache = std::make_shared<Cache>(dir, maxBytes, std::move(logger));

  struct Found {
    std::string key;
    uint64_t size;
    int64_t usedNs;
  };
  std::vector<Found> found;
  // On a failed step increment sets ec, which ends the loop; the check after it tells that from a
  // normal end.
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // 64 digits plus the 6 characters of ".thumb" make 70. Other files are neither counted nor
    // evicted.
    bool ours = name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix) && isKey(name.substr(0, 64));
    if (!ours) {
      // A write cut short by a crash leaves its temporary file behind.
      if (name.find(".tmp-") != std::string::npos) ::unlink(it->path().c_str());
      continue;
    }
    found.push_back(
        {name.substr(0, 64), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  if (ec) return common::Fail(common::Error::New("read thumbnail cache " + dir + ": " + ec.message()));
  // Newest first, so that push_back below leaves the list in the order evictLocked relies on,
  // oldest at the back.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.usedNs > b.usedNs; });
  std::list<std::string> evicted;
  {
    std::lock_guard lock(cache->mu_);
    for (auto& f : found) {
      cache->lru_.push_back(f.key);
      cache->entries_[f.key] = Entry{f.size, std::prev(cache->lru_.end())};
      cache->total_ += f.size;
    }
    evicted = cache->evictLocked();
  }
  for (const auto& file : evicted) ::unlink(file.c_str());
  return cache;
}

std::string Cache::fileOf(const std::string& key) const { return dir_ + "/" + key + std::string(kSuffix); }

std::optional<std::string> Cache::Get(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // splice moves the node without copying it, so the stored pos stays valid.
    lru_.splice(lru_.begin(), lru_, it->second.pos);
  }
  std::string file = fileOf(key);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file does not fail the input stream, so emptiness is tested separately and counts as
  // a miss.
  if (!in || bytes.str().empty()) {
    // Removed behind our back (or evicted meanwhile): forget it.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      total_ -= it->second.size;
      lru_.erase(it->second.pos);
      entries_.erase(it);
    }
    return std::nullopt;
  }
  // The use order for the next run.
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  return bytes.str();
}

void Cache::Put(const std::string& key, const std::string& bytes) {
  if (bytes.size() > maxBytes_) return;
  std::string file = fileOf(key);
  // The UUID keeps two writers of one key apart, and ".tmp-" is what Open looks for when it clears
  // leftovers.
  std::string tmp = file + ".tmp-" + common::NewUUID();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closed by hand so that a failed flush shows in the stream's state before the rename.
    out.close();
    if (!out) {
      logger_.Warn("failed to write thumbnail cache", {{"file", tmp}});
      ::unlink(tmp.c_str());
      return;
    }
  }
  std::list<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    // Renamed under the lock so that the index and the folder agree.
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
    // The old size must leave the total first: with 100 in all, replacing 30 bytes by 40 gives
    // 110, not 140.
    if (auto it = entries_.find(key); it != entries_.end()) {
      total_ -= it->second.size;
      lru_.erase(it->second.pos);
      entries_.erase(it);
    }
    lru_.push_front(key);
    entries_[key] = Entry{bytes.size(), lru_.begin()};
    total_ += bytes.size();
    // The new key is at the front and no larger than the bound, so it outlasts this eviction.
    evicted = evictLocked();
  }
  for (const auto& f : evicted) ::unlink(f.c_str());
}

std::list<std::string> Cache::evictLocked() {
  std::list<std::string> files;
  // With a bound of 100 and a total of 130, dropping 20 and then 15 from the back gives 110, then
  // 95, and stops. key refers into the list node, so pop_back comes last.
  while (total_ > maxBytes_ && !lru_.empty()) {
    const std::string& key = lru_.back();
    auto it = entries_.find(key);
    total_ -= it->second.size;
    files.push_back(fileOf(key));
    entries_.erase(it);
    lru_.pop_back();
  }
  return files;
}

uint64_t Cache::TotalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace stowd::thumbnail
