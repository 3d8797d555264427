// The download service: a file's size, and one chunk of a file read from the
// disk, compressed and encrypted for the client. Holds no mutable state; any
// number of calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/file/models/codec.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/reader.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"

namespace stowd::file {

// The download service's view of the filesystem layer.
class DownloadFS {
 public:
  virtual ~DownloadFS() = default;
  virtual common::Result<bool> IsFile(const std::string& path) const = 0;
  virtual common::Result<std::unique_ptr<fs::ReadCloser>> Slice(const models::FileSliceParams& p) const = 0;
  virtual common::Result<models::FileInfo> Stat(const std::string& path) const = 0;
};

class DownloadCompressor {
 public:
  virtual ~DownloadCompressor() = default;
  virtual common::Result<std::string> Compress(const models::CompressParams& p) const = 0;
};

class DownloadCipher {
 public:
  virtual ~DownloadCipher() = default;
  virtual common::Result<std::string> Encrypt(models::EncryptParams p) const = 0;
};

// Adapters from the concrete layer types (fs::File, compressor::Service,
// cipher::Service) to the interfaces above. They keep a reference: the
// adapted object must outlive them.
template <class T>
class DownloadFSOf final : public DownloadFS {
 public:
  explicit DownloadFSOf(const T& t) : t_(t) {}
  common::Result<bool> IsFile(const std::string& path) const override { return t_.IsFile(path); }
  common::Result<std::unique_ptr<fs::ReadCloser>> Slice(const models::FileSliceParams& p) const override {
    return t_.Slice(p);
  }
  common::Result<models::FileInfo> Stat(const std::string& path) const override { return t_.Stat(path); }

 private:
  const T& t_;
};

template <class T>
class DownloadCompressorOf final : public DownloadCompressor {
 public:
  explicit DownloadCompressorOf(const T& t) : t_(t) {}
  common::Result<std::string> Compress(const models::CompressParams& p) const override { return t_.Compress(p); }

 private:
  const T& t_;
};

template <class T>
class DownloadCipherOf final : public DownloadCipher {
 public:
  explicit DownloadCipherOf(const T& t) : t_(t) {}
  common::Result<std::string> Encrypt(models::EncryptParams p) const override { return t_.Encrypt(std::move(p)); }

 private:
  const T& t_;
};

struct DownloadRequest {
  std::string CompressionType;
  std::string IV;
  std::string Path;    // client path
  uint64_t Start = 0;  // inclusive
  uint64_t End = 0;    // exclusive
};

class DownloadService {
 public:
  // The size of whatever the client path names (a folder is not refused).
  // ErrBadRequest, ErrNotFound or ErrInternal.
  common::Result<models::FileInfo> Stat(const std::string& clientPath) const;

  // The bytes [Start, End) of the file, cut at its end, compressed by the
  // request's type and encrypted with the disk's password: salt and
  // ciphertext, or the compressed bytes alone for a disk without password.
  // ErrBadRequest, ErrNotFound, ErrConflict (a folder) or ErrInternal.
  common::Result<std::string> Download(const DownloadRequest& req) const;

 private:
  friend DownloadService NewDownloadService(std::shared_ptr<const DownloadFS>,
                                            std::shared_ptr<const DownloadCompressor>,
                                            std::shared_ptr<const DownloadCipher>, const path::Path&,
                                            const password::Service&, uint64_t, common::Logger);
  DownloadService(std::shared_ptr<const DownloadFS> fs, std::shared_ptr<const DownloadCompressor> compressor,
                  std::shared_ptr<const DownloadCipher> cipher, const path::Path& path,
                  const password::Service& passwordService, uint64_t maxChunkSize, common::Logger logger)
      : downloadFS_(std::move(fs)),
        compressor_(std::move(compressor)),
        cipher_(std::move(cipher)),
        path_(&path),
        passwordService_(&passwordService),
        maxChunkSize_(maxChunkSize),
        logger_(std::move(logger)) {}

  bool downloadRequesValid(const DownloadRequest& req) const;

  std::shared_ptr<const DownloadFS> downloadFS_;
  std::shared_ptr<const DownloadCompressor> compressor_;
  std::shared_ptr<const DownloadCipher> cipher_;
  const path::Path* path_;
  const password::Service* passwordService_;
  uint64_t maxChunkSize_;
  common::Logger logger_;
};

// path and passwordService must outlive the service.
DownloadService NewDownloadService(std::shared_ptr<const DownloadFS> downloadFS,
                                   std::shared_ptr<const DownloadCompressor> compressor,
                                   std::shared_ptr<const DownloadCipher> cipher, const path::Path& path,
                                   const password::Service& passwordService, uint64_t maxChunkSize,
                                   common::Logger logger);

}  // namespace stowd::file
