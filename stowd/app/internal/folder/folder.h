// The folder service: lists, creates and deletes folders named by client
// paths, and zips a folder into the disk's system folder for download.
// Returns only the shared error kinds (stowd::errs); logs everything else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/folder/folder_fs.h"
#include "stowd/app/internal/folder/models/models.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::folder {

// A folder download under way: the task that writes the archive and the
// archive's client path (/home/.system/<uuid>/<name>.zip).
struct ArchiveTask {
  std::string TaskID;
  std::string ArchivePath;
};

class Service {
 public:
  struct Deps {
    std::shared_ptr<const FolderFS> folderFS;
    std::shared_ptr<const path::Path> path;
    std::shared_ptr<tasks::AsyncTask> asyncTask;
    std::string foldersArchiveDirName;  // each disk's folder for archives
    common::Logger logger;
  };
  explicit Service(Deps d);

  // Entries sorted by name, hidden names left out.
  common::Result<std::vector<models::FolderItem>> Content(const std::string& clientPath) const;
  common::Error Create(const std::string& clientPath) const;
  // Removes the folder and everything below it in the background; the task
  // id. The alias itself (the whole disk) is refused with ErrForbidden.
  common::Result<std::string> Delete(const std::string& clientPath) const;
  // Zips the folder in the background into a new folder (0700) below the
  // disk's system folder. A zip of the disk itself leaves the system folder
  // out.
  common::Result<ArchiveTask> Download(const std::string& clientPath) const;

 private:
  common::Result<std::string> correct(const std::string& clientPath) const;

  std::shared_ptr<const FolderFS> folderFS_;
  std::shared_ptr<const path::Path> path_;
  std::shared_ptr<tasks::AsyncTask> asyncTask_;
  std::string foldersArchiveDirName_;
  common::Logger logger_;
};

}  // namespace stowd::folder
