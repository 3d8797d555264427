/*
 * Replaces, reads, lists and removes small files, and clears up after interrupted writes.
 * WriteFileAtomic fills a uniquely named sibling and renames it over the target;
 * RemoveAtomicLeftovers recognises such siblings by the ".tmp-" mark and the UUID after it, so the
 * two must agree on that form. Reading, removing and listing treat a missing file or folder as an
 * ordinary result.
 */
#include "stowd/app/internal/fs/tmp_storage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/uuid.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/os.h"

namespace stowd::fs {

common::Error WriteFileAtomic(const std::string& path, std::string_view data, bool durable) {
  if (auto err = MkdirAll(ParentDir(path), kPrivateDirMode)) return err;
  // The temporary file sits beside its target because rename works only within one filesystem.
  const std::string tmp = path + ".tmp-" + common::NewUUID();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return OSError("open", tmp, errno);
  common::Error err;
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so p and left advance by what it took; an interrupted
  // call is repeated with both unchanged.
  while (left > 0 && !err) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno != EINTR) err = OSError("write", tmp, errno);
      continue;
    }
    p += w;
    left -= size_t(w);
  }
  // The flush must come before the rename, or a machine crash could leave the final name on
  // incomplete data.
  if (!err && durable && ::fsync(fd) != 0) err = OSError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = OSError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = OSError("rename " + tmp, path, errno);
  // A failed write, sync, close or rename ends here, with the target still holding its old
  // content.
  if (err) ::unlink(tmp.c_str());
  return err;
}

common::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return common::Fail(OSError("open", path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return common::Fail(OSError("read", path, e));
    }
    if (r == 0) break;
    out.append(buf, size_t(r));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

common::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OSError("remove", path, errno);
  return {};
}

common::Result<std::vector<std::string>> RemoveAtomicLeftovers(const std::string& dir,
                                                               const std::function<bool(std::string_view)>& isOurs) {
  constexpr std::string_view kMark = ".tmp-";
  auto names = ReadDirNames(dir, true);
  if (!names) return names;
  std::vector<std::string> removed;
  for (const auto& name : *names) {
    // The last mark counts, as the target's own name may contain one: "a.tmp-b.tmp-<uuid>" hands
    // "a.tmp-b" to isOurs.
    const size_t at = name.rfind(kMark);
    if (at == std::string::npos || !common::IsUUID(std::string_view(name).substr(at + kMark.size()))) continue;
    if (!isOurs(std::string_view(name).substr(0, at))) continue;
    const std::string path = dir + "/" + name;
    if (auto err = RemoveFile(path)) return common::Fail(err);
    removed.push_back(path);
  }
  return removed;
}

common::Result<std::vector<std::string>> NamesWithSuffix(const std::string& dir, std::string_view suffix) {
  auto names = ReadDirNames(dir, true);
  if (!names) return names;
  std::vector<std::string> out;
  for (auto& name : *names) {
    // Strictly longer, so that a file named just ".json" does not yield an empty name.
    if (name.size() > suffix.size() && name.ends_with(suffix))
      out.push_back(name.substr(0, name.size() - suffix.size()));
  }
  return out;
}

}  // namespace stowd::fs
