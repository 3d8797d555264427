#include "stowd/app/internal/file/download_service.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/fs/errors.h"

namespace stowd::file {

DownloadService NewDownloadService(std::shared_ptr<const DownloadFS> downloadFS,
                                   std::shared_ptr<const DownloadCompressor> compressor,
                                   std::shared_ptr<const DownloadCipher> cipher, const path::Path& path,
                                   const password::Service& passwordService, uint64_t maxChunkSize,
                                   common::Logger logger) {
  return DownloadService(std::move(downloadFS), std::move(compressor), std::move(cipher), path, passwordService,
                         maxChunkSize, std::move(logger));
}

common::Result<models::FileInfo> DownloadService::Stat(const std::string& clientPath) const {
  auto p = path_->Correct(clientPath);
  if (!p) {
    logger_.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  auto info = downloadFS_->Stat(*p);
  if (!info) {
    if (common::Is(info.error(), fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);
    logger_.Error("failed to stat file", {{"err", info.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return *info;
}

bool DownloadService::downloadRequesValid(const DownloadRequest& req) const {
  return req.Start < req.End && !req.IV.empty() && req.End - req.Start < maxChunkSize_;
}

common::Result<std::string> DownloadService::Download(const DownloadRequest& req) const {
  if (!downloadRequesValid(req)) return common::Fail(errs::ErrBadRequest);
  auto p = path_->Correct(req.Path);
  if (!p) {
    logger_.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  auto isFile = downloadFS_->IsFile(*p);
  if (!isFile) {
    if (common::Is(isFile.error(), fs::ErrFilenameNotFound)) return common::Fail(errs::ErrNotFound);
    logger_.Error("failed to check if path is file", {{"err", isFile.error()}});
    return common::Fail(errs::ErrInternal);
  }
  if (!*isFile) return common::Fail(errs::ErrConflict);
  auto password = passwordService_->Password(*p);
  if (!password) {
    logger_.Error("failed to find password for disk", {{"filename", *p}});
    return common::Fail(errs::ErrInternal);
  }

  auto slice = downloadFS_->Slice(models::FileSliceParams{*p, req.Start, req.End});
  if (!slice) {
    logger_.Error("failed to slice file", {{"err", slice.error()}});
    return common::Fail(errs::ErrInternal);
  }
  // Memory: the plain range lives only inside Compress; then the compressed
  // bytes are moved into the cipher, which writes the encrypted copy.
  auto compressed = compressor_->Compress(models::CompressParams{req.CompressionType, slice->get()});
  if (auto err = (*slice)->Close()) logger_.Error("failed to close slice reader", {{"err", err}});
  if (!compressed) {
    logger_.Error("failed to compress file chunk", {{"err", compressed.error()}});
    return common::Fail(errs::ErrInternal);
  }
  auto encrypted = cipher_->Encrypt(models::EncryptParams{req.IV, std::move(*compressed), *password});
  if (!encrypted) {
    logger_.Error("failed to encrypt file chunk", {{"err", encrypted.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return std::move(*encrypted);
}

}  // namespace stowd::file
