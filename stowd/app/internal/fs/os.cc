#include "stowd/app/internal/fs/os.h"

#include <cerrno>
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
  if (!parent.empty() && parent != path) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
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
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

}  // namespace stowd::fs
