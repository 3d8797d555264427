// What the folder service and the cleaner use of the filesystem layer;
// fs::Folder implements both views.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/folder/models/models.h"

namespace stowd::folder {

class FolderFS {
 public:
  virtual ~FolderFS() = default;
  // Paths left out of the archive are added to skipped. A top-level entry
  // named leaveOut (when not empty) is left out silently, with everything
  // below it.
  virtual common::Error Archive(const std::string& archivePath, const std::string& folderPath,
                                std::vector<std::string>* skipped = nullptr,
                                const std::string& leaveOut = "") const = 0;
  virtual common::Result<std::vector<models::FolderItem>> Content(const std::string& path) const = 0;
  virtual common::Error Create(const std::string& path) const = 0;
  // As Create, but the folders it makes can be entered by the server's own
  // user only (0700).
  virtual common::Error CreatePrivate(const std::string& path) const = 0;
  virtual common::Error Delete(const std::string& path) const = 0;
};

class FolderStatFS {
 public:
  virtual ~FolderStatFS() = default;
  virtual common::Result<std::vector<models::ItemWithModTime>> ContentModTime(const std::string& path) const = 0;
  virtual common::Error Delete(const std::string& path) const = 0;
};

}  // namespace stowd::folder
