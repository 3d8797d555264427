// Error kinds of the filesystem layer and the form of its operating-system
// errors ("open /x/y: No such file or directory").
#pragma once

#include <string_view>

#include "common/error.h"

namespace stowd::fs {

extern const common::Error ErrFilenameNotFound;     // "filename not found"
extern const common::Error ErrFolderIsNotFound;     // "folder is not found"
extern const common::Error ErrFolderAlreadyExists;  // "folder already exists"
extern const common::Error ErrNotRegularFile;       // "not a regular file" (a pipe, socket or device)

// "<op> <path>: <text of errnum>".
common::Error OSError(std::string_view op, std::string_view path, int errnum);

}  // namespace stowd::fs
