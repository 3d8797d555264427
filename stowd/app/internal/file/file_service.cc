/*
 * Moves and deletes files named by client paths. Both operations first turn the client path into a
 * disk path through correct, then call the disk layer and reduce its errors to the shared kinds.
 * Move finishes before it returns, while Delete checks the target at once and leaves the removal
 * to a task.
 */
#include "stowd/app/internal/file/file_service.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/path.h"

namespace stowd::file {

Service::Service(Deps d)
    : fileFS_(std::move(d.fileFS)),
      asyncTask_(std::move(d.asyncTask)),
      path_(std::move(d.path)),
      logger_(std::move(d.logger)) {}

common::Result<std::string> Service::correct(const std::string& clientPath) const {
  auto abs = path_->Correct(clientPath);
  if (!abs) {
    logger_.Warn("correct path error", {{"err", abs.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  return abs;
}

common::Error Service::Move(const std::string& oldClientPath, const std::string& newClientPath) const {
  auto from = correct(oldClientPath);
  if (!from) return from.error();
  auto to = correct(newClientPath);
  if (!to) return to.error();
  // The disk directory and its system folder (the server's archives) are
  // never replaced.
  if (fs::IsRoot(newClientPath) || fs::IsSystemFolder(newClientPath)) return errs::ErrForbidden;
  // Only the new name is checked, so a file whose present name holds a control character can still
  // be renamed to one without.
  if (fs::HasControlChar(newClientPath)) {
    logger_.Warn("refused file name with a control character", {{"path", *to}});
    return errs::ErrBadRequest;
  }
  if (auto err = fileFS_->Move(*from, *to)) {
    if (common::Is(err, fs::ErrFilenameNotFound)) return errs::ErrNotFound;
    logger_.Error("move file error", {{"old", *from}, {"new", *to}, {"err", err}});
    return errs::ErrInternal;
  }
  return {};
}

common::Result<std::string> Service::Delete(const std::string& clientPath) const {
  auto abs = correct(clientPath);
  if (!abs) return common::Fail(abs.error());
  auto isFile = fileFS_->IsFile(*abs);
  if (!isFile) {
    if (common::Is(isFile.error(), fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);
    logger_.Error("failed to check if path is file", {{"err", isFile.error()}});
    return common::Fail(errs::ErrInternal);
  }
  if (!*isFile) return common::Fail(errs::ErrConflict);
  // The task captures its own copies of the disk pointer, logger and path, so it depends on
  // neither this Service nor the caller's string still existing. The file may vanish after the
  // check above; an error from the removal is then logged and becomes the task's result, not
  // Delete's.
  return asyncTask_->Do([fileFS = fileFS_, logger = logger_, target = *abs]() -> common::Error {
    if (auto err = fileFS->Delete(target)) {
      logger.Error("failed to delete file", {{"err", err}});
      return err;
    }
    return {};
  });
}

}  // namespace stowd::file
