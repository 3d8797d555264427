// Small operating-system helpers shared by the filesystem layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <cerrno>
#include <sys/types.h>

#include "common/error.h"

namespace stowd::fs {

// Modes of what only the server's own user may read: its records, archives
// and partial uploads, and the folders that hold them. The umask can only
// take bits away from these.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates path and every missing ancestor with the given mode; an existing
// folder is fine. Errors as OSError("mkdir", ...).
common::Error MkdirAll(const std::string& path, mode_t mode = 0755);

// The parent folder of an absolute path ("/" for "/x").
std::string ParentDir(std::string_view path);

// Entry names of a folder, without "." and "..", sorted byte-wise. A folder
// that is not there has none when missingIsEmpty, and is an error otherwise.
common::Result<std::vector<std::string>> ReadDirNames(const std::string& path, bool missingIsEmpty = false);

// ENOENT, or ENOTDIR (an element of the path is a file): nothing is there.
inline bool IsNotExist(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

}  // namespace stowd::fs
