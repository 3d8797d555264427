/*
 * Answers size queries and serves byte ranges of files, turning lower-layer failures into the
 * shared error kinds and logging the unexpected ones. A range request is validated, its path
 * corrected and checked to be a file, and then it takes one of two routes. OpenPlain hands back an
 * open reader when the bytes can go out unchanged; when it gives nullopt, Download builds the
 * chunk in memory by slicing, compressing and encrypting.
 */
#include "stowd/app/internal/file/download_service.h"

#include <algorithm>

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/fs/errors.h"

namespace stowd::file {

common::Result<models::FileInfo> DownloadService::Stat(const std::string& clientPath) const {
  auto p = d_.path->Correct(clientPath);
  if (!p) {
    d_.logger.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  auto info = d_.downloadFS->Stat(*p);
  if (!info) {
    if (common::Is(info.error(), fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);
    d_.logger.Error("failed to stat file", {{"err", info.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return *info;
}

// Start must lie strictly below End, which also keeps the unsigned subtraction from wrapping. The
// length must stay below maxChunkSize, not reach it: with a limit of 100, the range 0 to 99 passes
// and 0 to 100 is refused. An IV is required even when the disk has no password.
bool DownloadService::downloadRequesValid(const DownloadRequest& req) const {
  return req.Start < req.End && !req.IV.empty() && req.End - req.Start < d_.maxChunkSize;
}

common::Result<std::string> DownloadService::diskPath(const DownloadRequest& req) const {
  if (!downloadRequesValid(req)) return common::Fail(errs::ErrBadRequest);
  auto p = d_.path->Correct(req.Path);
  if (!p) {
    d_.logger.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  return p;
}

// A missing path and a folder are ordinary client mistakes and go unlogged; other failures are
// logged here, so callers just pass the error on.
common::Error DownloadService::checkIsFile(const std::string& p) const {
  auto isFile = d_.downloadFS->IsFile(p);
  if (!isFile) {
    if (common::Is(isFile.error(), fs::ErrFilenameNotFound)) return errs::ErrNotFound;
    d_.logger.Error("failed to check if path is file", {{"err", isFile.error()}});
    return errs::ErrInternal;
  }
  if (!*isFile) return errs::ErrConflict;
  return {};
}

common::Result<std::string> DownloadService::Download(const DownloadRequest& req) const {
  auto p = diskPath(req);
  if (!p) return common::Fail(p.error());
  if (auto err = checkIsFile(*p)) return common::Fail(err);
  auto password = d_.passwordService->Password(*p);
  if (!password) {
    d_.logger.Error("failed to find password for disk", {{"filename", *p}});
    return common::Fail(errs::ErrInternal);
  }

  auto slice = d_.downloadFS->Slice(models::FileSliceParams{*p, req.Start, req.End});
  if (!slice) {
    if (common::Is(slice.error(), fs::ErrNotRegularFile)) return common::Fail(errs::ErrConflict);  // as a folder
    // Deleted or renamed since IsFile: as if it had been gone before.
    if (common::Is(slice.error(), fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);
    d_.logger.Error("failed to slice file", {{"err", slice.error()}});
    return common::Fail(errs::ErrInternal);
  }
  // Memory: the plain range lives only inside Compress; then the compressed
  // bytes are moved into the cipher, which writes the encrypted copy.
  auto compressed = d_.compressor->Compress(models::CompressParams{req.CompressionType, slice->get()});
  // Closed before the compression result is looked at, so the reader is closed on failure too. A
  // close error is only logged and does not fail the download.
  if (auto err = (*slice)->Close()) d_.logger.Error("failed to close slice reader", {{"err", err}});
  if (!compressed) {
    d_.logger.Error("failed to compress file chunk", {{"err", compressed.error()}});
    return common::Fail(errs::ErrInternal);
  }
  auto encrypted = d_.cipher->Encrypt(models::EncryptParams{req.IV, std::move(*compressed), *password});
  if (!encrypted) {
    d_.logger.Error("failed to encrypt file chunk", {{"err", encrypted.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return std::move(*encrypted);
}

common::Result<std::optional<DownloadService::PlainRange>> DownloadService::OpenPlain(
    const DownloadRequest& req) const {
  // This comes before validation, so a bad request whose type changes the bytes also gets nullopt;
  // Download then refuses it through diskPath.
  if (d_.compressor->Changes(req.CompressionType)) return std::nullopt;
  auto p = diskPath(req);
  if (!p) return common::Fail(p.error());
  auto password = d_.passwordService->Password(*p);
  if (!password) {
    d_.logger.Error("failed to find password for disk", {{"filename", *p}});
    return common::Fail(errs::ErrInternal);
  }
  if (!password->empty()) return std::nullopt;
  if (auto err = checkIsFile(*p)) return common::Fail(err);
  auto slice = d_.downloadFS->Slice(models::FileSliceParams{*p, req.Start, req.End});
  // Stat runs only once the slice is open; otherwise an empty record stands in, and the error
  // below is taken from the slice.
  auto info = slice ? d_.downloadFS->Stat(*p) : common::Result<models::FileInfo>(models::FileInfo{});
  if (!slice || !info) {
    const common::Error& err = slice ? info.error() : slice.error();
    if (common::Is(err, fs::ErrNotRegularFile)) return common::Fail(errs::ErrConflict);    // as a folder
    if (common::Is(err, fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);  // deleted meanwhile
    d_.logger.Error("failed to slice file", {{"err", err}});
    return common::Fail(errs::ErrInternal);
  }
  // Both ends are clamped to the file size, so the subtraction cannot wrap. For 100 bytes, the
  // range 80 to 120 gives 100 - 80 = 20, and 150 to 200 gives 100 - 100 = 0.
  const uint64_t size = info->CurrentSize;
  return PlainRange{std::move(*slice), std::min(req.End, size) - std::min(req.Start, size)};
}

}  // namespace stowd::file
