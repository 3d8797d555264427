// What the file services use of the layers below them: the disk (fs::File)
// and the chunk codecs (compressor::Service, cipher::Service). Each service
// sees only the operations it calls; the layers implement these directly,
// and tests put fakes in their place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/file/models/codec.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/reader.h"

namespace stowd::file {

// The file service's view of the disk.
class FileFS {
 public:
  virtual ~FileFS() = default;
  virtual common::Error Delete(const std::string& path) const = 0;
  virtual common::Result<bool> IsFile(const std::string& path) const = 0;
  virtual common::Error Move(const std::string& source, const std::string& destination) const = 0;
};

// The download service's view of the disk.
class DownloadFS {
 public:
  virtual ~DownloadFS() = default;
  virtual common::Result<bool> IsFile(const std::string& path) const = 0;
  virtual common::Result<std::unique_ptr<fs::ReadCloser>> Slice(const models::FileSliceParams& p) const = 0;
  virtual common::Result<models::FileInfo> Stat(const std::string& path) const = 0;
};

// The upload service's view of the disk.
class UploadFS {
 public:
  virtual ~UploadFS() = default;
  virtual common::Result<models::FileInfo> Append(const std::string& path, fs::Reader& source) const = 0;
  virtual common::Error Concat(const std::vector<std::string>& sources, const std::string& destination) const = 0;
  virtual common::Error Delete(const std::string& path) const = 0;
  virtual common::Result<bool> Exists(const std::string& path) const = 0;
  virtual common::Result<models::FileInfo> Stat(const std::string& path) const = 0;
  // Cuts the file back to size bytes; undoes an append that went too far.
  virtual common::Error Truncate(const std::string& path, uint64_t size) const = 0;
};

class DownloadCompressor {
 public:
  virtual ~DownloadCompressor() = default;
  virtual common::Result<std::string> Compress(const models::CompressParams& p) const = 0;
  // Whether Compress changes the bytes for this type; when it does not, a
  // chunk may be sent as the file holds it.
  virtual bool Changes(const std::string& compressionType) const {
    (void)compressionType;
    return true;
  }
};

class UploadCompressor {
 public:
  virtual ~UploadCompressor() = default;
  virtual common::Result<std::unique_ptr<fs::ReadCloser>> Decompress(const models::DecompressParams& p) const = 0;
};

class DownloadCipher {
 public:
  virtual ~DownloadCipher() = default;
  virtual common::Result<std::string> Encrypt(models::EncryptParams p) const = 0;
};

class UploadCipher {
 public:
  virtual ~UploadCipher() = default;
  virtual common::Result<std::string> Decrypt(models::DecryptParams p) const = 0;
};

}  // namespace stowd::file
