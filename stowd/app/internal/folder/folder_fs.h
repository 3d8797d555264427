// What the folder service and the cleaner use of the filesystem layer, and
// the adapter that gives them the real one.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/folder/models/models.h"
#include "stowd/app/internal/fs/folder.h"

namespace stowd::folder {

class FolderFS {
 public:
  virtual ~FolderFS() = default;
  virtual common::Error Archive(const std::string& archivePath, const std::string& folderPath) const = 0;
  virtual common::Result<std::vector<models::FolderItem>> Content(const std::string& path) const = 0;
  virtual common::Error Create(const std::string& path) const = 0;
  virtual common::Error Delete(const std::string& path) const = 0;
};

class FolderStatFS {
 public:
  virtual ~FolderStatFS() = default;
  virtual common::Result<std::vector<models::ItemWithModTime>> ContentModTime(const std::string& path) const = 0;
  virtual common::Error Delete(const std::string& path) const = 0;
};

// The disk itself, through fs::Folder.
class OSFolderFS final : public FolderFS, public FolderStatFS {
 public:
  common::Error Archive(const std::string& archivePath, const std::string& folderPath) const override {
    return folder_.Archive(archivePath, folderPath);
  }
  common::Result<std::vector<models::FolderItem>> Content(const std::string& path) const override {
    return folder_.Content(path);
  }
  common::Error Create(const std::string& path) const override { return folder_.Create(path); }
  common::Error Delete(const std::string& path) const override { return folder_.Delete(path); }
  common::Result<std::vector<models::ItemWithModTime>> ContentModTime(const std::string& path) const override {
    return folder_.ContentModTime(path);
  }

 private:
  fs::Folder folder_;
};

}  // namespace stowd::folder
