// Small operating-system helpers shared by the filesystem layer.
#pragma once

#include <string>
#include <string_view>
#include <cerrno>
#include <sys/types.h>

#include "common/error.h"

namespace stowd::fs {

// Creates path and every missing ancestor with the given mode; an existing
// folder is fine. Errors as OSError("mkdir", ...).
common::Error MkdirAll(const std::string& path, mode_t mode = 0755);

// The parent folder of an absolute path ("/" for "/x").
std::string ParentDir(std::string_view path);

// ENOENT, or ENOTDIR (an element of the path is a file): nothing is there.
inline bool IsNotExist(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

}  // namespace stowd::fs
