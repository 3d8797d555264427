// Operations on folders by absolute path: listing, creation, removal and
// zip archives. Stateless; every failure is returned, nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/folder/folder_fs.h"
#include "stowd/app/internal/folder/models/models.h"

namespace stowd::fs {

class Folder final : public folder::FolderFS, public folder::FolderStatFS {
 public:
  // Entries sorted by name (byte order), names beginning with "." left out;
  // folders with size 0. ErrFolderIsNotFound when path is no folder.
  common::Result<std::vector<folder::models::FolderItem>> Content(const std::string& path) const override;

  // Every entry, hidden ones included, sorted by name, with its own
  // modification time (links are not followed).
  common::Result<std::vector<folder::models::ItemWithModTime>> ContentModTime(const std::string& path) const override;

  // Creates the folder and its missing ancestors (0755);
  // ErrFolderAlreadyExists when anything is at the path.
  common::Error Create(const std::string& path) const override;
  // The same with mode 0700, for the server's own folders.
  common::Error CreatePrivate(const std::string& path) const override;

  // Removes the path and everything below it; a missing path is fine.
  common::Error Delete(const std::string& path) const override;

  // Writes a zip of the tree below folderPath into archivePath: folders as
  // "name/" entries, files deflated, names relative to folderPath with "/"
  // separators, in depth-first lexical order, hidden entries included.
  // Links to folders are not followed; special files (pipes, devices) and
  // the archive itself are left out. Zip64 is used where sizes, offsets or
  // the entry count need it. A failing walk still leaves a valid archive of
  // what was visited (an empty zip at least) and returns the walk's error.
  // Entries whose names are not valid UTF-8 are left out, with everything
  // below them, and their paths added to skipped. A top-level entry named
  // leaveOut is left out too (a disk's system folder, when the disk itself
  // is archived). The archive gets mode 0600.
  common::Error Archive(const std::string& archivePath, const std::string& folderPath,
                        std::vector<std::string>* skipped = nullptr, const std::string& leaveOut = "") const override;
};

}  // namespace stowd::fs
