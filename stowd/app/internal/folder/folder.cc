#include "stowd/app/internal/folder/folder.h"

#include "common/uuid.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/path.h"

namespace stowd::folder {

Service::Service(Deps d)
    : folderFS_(std::move(d.folderFS)),
      path_(std::move(d.path)),
      asyncTask_(std::move(d.asyncTask)),
      foldersArchiveDirName_(std::move(d.foldersArchiveDirName)),
      logger_(std::move(d.logger)) {}

common::Result<std::string> Service::correct(const std::string& clientPath) const {
  auto abs = path_->Correct(clientPath);
  if (!abs) {
    logger_.Warn("correct path error", {{"err", abs.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  return abs;
}

common::Result<std::vector<models::FolderItem>> Service::Content(const std::string& clientPath) const {
  auto abs = correct(clientPath);
  if (!abs) return common::Fail(abs.error());
  auto items = folderFS_->Content(*abs);
  if (!items) {
    if (common::Is(items.error(), fs::ErrFolderIsNotFound)) {
      logger_.Warn("corrected path is missing", {{"path", *abs}});
      return common::Fail(errs::ErrNotFound);
    }
    logger_.Error("failed to fetch folder content", {{"err", items.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return items;
}

common::Error Service::Create(const std::string& clientPath) const {
  auto abs = correct(clientPath);
  if (!abs) return abs.error();
  if (fs::HasControlChar(clientPath)) {
    logger_.Warn("refused folder name with a control character", {{"path", *abs}});
    return errs::ErrBadRequest;
  }
  if (auto err = folderFS_->Create(*abs)) {
    if (common::Is(err, fs::ErrFolderAlreadyExists)) return errs::ErrConflict;
    logger_.Error("failed to create folder", {{"err", err}});
    return errs::ErrInternal;
  }
  return {};
}

common::Result<std::string> Service::Delete(const std::string& clientPath) const {
  auto abs = correct(clientPath);
  if (!abs) return common::Fail(abs.error());
  // Removing the alias itself would take the disk directory, and with it
  // everything the server publishes.
  if (fs::IsRoot(clientPath)) return common::Fail(errs::ErrForbidden);
  return asyncTask_->Do([folderFS = folderFS_, logger = logger_, target = *abs]() -> common::Error {
    if (auto err = folderFS->Delete(target)) {
      logger.Error("failed to delete folder", {{"err", err}});
      return err;
    }
    return {};
  });
}

common::Result<ArchiveTask> Service::Download(const std::string& clientPath) const {
  auto source = correct(clientPath);
  if (!source) return common::Fail(source.error());

  const std::string root = fs::Root(clientPath);
  const std::string id = common::NewUUID();
  const std::string dir = fs::Join({root, foldersArchiveDirName_, id});
  auto base = path_->Correct(dir);
  if (!base) {
    logger_.Error("unexpected path correction error", {{"err", base.error()}});
    return common::Fail(errs::ErrInternal);
  }
  // Archives are copies of the owner's folders: the system folder and each
  // archive's folder are the server's user's alone.
  if (auto err = folderFS_->CreatePrivate(*base)) {
    logger_.Error("failed to create folder archive base path", {{"err", err}});
    return common::Fail(errs::ErrInternal);
  }

  // The archive's path goes back to the client in a header: a folder name
  // with control characters (its owner can make any) is not copied into it.
  const std::string name = fs::ReplaceControlChars(fs::DirName(clientPath)) + ".zip";
  const std::string archive = fs::Join({*base, name});
  // A zip of the whole disk leaves out its system folder: the earlier
  // archives in it would make every such zip hold all the ones before.
  std::string leaveOut = fs::IsRoot(clientPath) ? foldersArchiveDirName_ : "";
  std::string taskID = asyncTask_->Do(
      [folderFS = folderFS_, logger = logger_, archive, folder = *source, leaveOut]() -> common::Error {
        std::vector<std::string> skipped;
        auto err = folderFS->Archive(archive, folder, &skipped, leaveOut);
        for (const auto& path : skipped) logger.Warn("left out of folder archive: invalid name", {{"path", path}});
        if (err) {
          logger.Error("folder archive error", {{"err", err}});
          return err;
        }
        return {};
      });
  return ArchiveTask{std::move(taskID), fs::Join({dir, name})};
}

}  // namespace stowd::folder
