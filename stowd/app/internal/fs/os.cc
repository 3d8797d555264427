/*
 * Wraps the POSIX calls for making folder chains and listing folders, turning errno into errors
 * that carry the operation and the path. MkdirAll climbs with ParentDir until it meets an existing
 * folder, then makes the missing levels on the way back down. No state is kept between calls.
 */
#include "stowd/app/internal/fs/os.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "stowd/app/internal/fs/errors.h"

namespace stowd::fs {

common::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentDir(path);
  // The inequality ends the climb at "/" and ".", which ParentDir returns unchanged.
  if (!parent.empty() && parent != path) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", path, e);
  }
  return {};
}

std::string ParentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // "/a//b" leaves "/a/" here, so the slashes before the last name are trimmed too.
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

common::Result<std::vector<std::string>> ReadDirNames(const std::string& path, bool missingIsEmpty) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    if (missingIsEmpty && IsNotExist(errno)) return std::vector<std::string>();
    return common::Fail(OSError("open", path, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return common::Fail(OSError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace stowd::fs
