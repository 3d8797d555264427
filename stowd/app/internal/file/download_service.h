// The download service: a file's size, and one chunk of a file read from the
// disk, compressed and encrypted for the client. Holds no mutable state; any
// number of calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"

namespace stowd::file {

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

  // A chunk that needs neither compression nor encryption (none asked, no
  // password on its disk): the open range and its length, cut at the file's
  // end, for the reply to read as it is sent; nullopt when the chunk must be
  // made whole with Download. Errors as Download's.
  struct PlainRange {
    std::unique_ptr<fs::ReadCloser> reader;
    uint64_t size = 0;
  };
  common::Result<std::optional<PlainRange>> OpenPlain(const DownloadRequest& req) const;

  struct Deps {
    std::shared_ptr<const DownloadFS> downloadFS;
    std::shared_ptr<const DownloadCompressor> compressor;
    std::shared_ptr<const DownloadCipher> cipher;
    std::shared_ptr<const path::Path> path;
    std::shared_ptr<const password::Service> passwordService;
    uint64_t maxChunkSize;
    common::Logger logger;
  };
  explicit DownloadService(Deps d) : d_(std::move(d)) {}

 private:
  bool downloadRequesValid(const DownloadRequest& req) const;
  // The request's file on the disk, once the request is valid:
  // ErrBadRequest otherwise.
  common::Result<std::string> diskPath(const DownloadRequest& req) const;
  // Nil when p names a file; ErrNotFound, ErrConflict (a folder) or ErrInternal.
  common::Error checkIsFile(const std::string& p) const;

  Deps d_;
};

}  // namespace stowd::file
