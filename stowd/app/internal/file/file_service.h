// The file service: moves and deletes single files named by client paths.
// Deletion runs in the background. Returns only the shared error kinds
// (stowd::errs); logs everything else.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::file {

class Service {
 public:
  struct Deps {
    std::shared_ptr<const FileFS> fileFS;
    std::shared_ptr<tasks::AsyncTask> asyncTask;
    std::shared_ptr<const path::Path> path;
    common::Logger logger;
  };
  explicit Service(Deps d);

  // Renames a file or folder within the request, replacing a file at the
  // destination and creating its missing folders. A destination that is a
  // disk itself or its system folder gives ErrForbidden.
  common::Error Move(const std::string& oldClientPath, const std::string& newClientPath) const;
  // Checks that the path names a file, then removes it in the background;
  // the task id. A folder gives ErrConflict.
  common::Result<std::string> Delete(const std::string& clientPath) const;

 private:
  common::Result<std::string> correct(const std::string& clientPath) const;

  std::shared_ptr<const FileFS> fileFS_;
  std::shared_ptr<tasks::AsyncTask> asyncTask_;
  std::shared_ptr<const path::Path> path_;
  common::Logger logger_;
};

}  // namespace stowd::file
