/*
 * Defines the file layer's fixed error values and words failed system calls.
 */
#include "stowd/app/internal/fs/errors.h"

#include <string>
#include <system_error>

namespace stowd::fs {

const common::Error ErrFilenameNotFound = common::Error::New("filename not found");
const common::Error ErrFolderIsNotFound = common::Error::New("folder is not found");
const common::Error ErrFolderAlreadyExists = common::Error::New("folder already exists");
const common::Error ErrNotRegularFile = common::Error::New("not a regular file");

// Takes the error number as an argument instead of reading errno, so a caller can save it before
// another call overwrites it.
common::Error OSError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(std::generic_category().message(errnum));
  return common::Error::New(std::move(msg));
}

}  // namespace stowd::fs
