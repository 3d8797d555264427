// The file service: moves and deletes single files named by client paths.
// Deletion runs in the background. Returns only the shared error kinds
// (stowd::errs); logs everything else.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::file {

// What the file service uses of the filesystem layer.
class FileFS {
 public:
  virtual ~FileFS() = default;
  virtual common::Error Delete(const std::string& path) const = 0;
  virtual common::Result<bool> IsFile(const std::string& path) const = 0;
  virtual common::Error Move(const std::string& source, const std::string& destination) const = 0;
};

// The disk itself, through fs::File.
class DiskFileFS final : public FileFS {
 public:
  common::Error Delete(const std::string& path) const override { return file_.Delete(path); }
  common::Result<bool> IsFile(const std::string& path) const override { return file_.IsFile(path); }
  common::Error Move(const std::string& source, const std::string& destination) const override {
    return file_.Move(source, destination);
  }

 private:
  fs::File file_;
};

class Service {
 public:
  Service(std::shared_ptr<const FileFS> fileFS, std::shared_ptr<tasks::AsyncTask> asyncTask,
          std::shared_ptr<const path::Path> path, common::Logger logger);

  // Renames a file or folder within the request, replacing a file at the
  // destination and creating its missing folders.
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

std::shared_ptr<Service> NewService(std::shared_ptr<const FileFS> fileFS, std::shared_ptr<tasks::AsyncTask> asyncTask,
                                    std::shared_ptr<const path::Path> path, common::Logger logger);

}  // namespace stowd::file
