// The upload service: resumable uploads appended straight to the target
// file, with one JSON metadata record per upload id ({"filename","size"}).
// Chunks are decrypted, decompressed and appended; finished uploads can be
// joined in the background. Holds no lock: the transports make sure two
// chunks of one upload are never appended at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/file/models/codec.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/reader.h"
#include "stowd/app/internal/fs/tmp_storage.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::file {

// The upload service's view of the filesystem layer.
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

class UploadCipher {
 public:
  virtual ~UploadCipher() = default;
  virtual common::Result<std::string> Decrypt(models::DecryptParams p) const = 0;
};

class UploadCompressor {
 public:
  virtual ~UploadCompressor() = default;
  virtual common::Result<std::unique_ptr<fs::ReadCloser>> Decompress(const models::DecompressParams& p) const = 0;
};

// Truncation by the layer's own Truncate when it has one, else by the
// standard library.
common::Error truncateFile(const std::string& path, uint64_t size);

// Adapters from the concrete types (fs::File, cipher::Service,
// compressor::Service); the adapted object must outlive them.
template <class T>
class UploadFSOf final : public UploadFS {
 public:
  explicit UploadFSOf(const T& t) : t_(t) {}
  common::Result<models::FileInfo> Append(const std::string& path, fs::Reader& source) const override {
    return t_.Append(path, source);
  }
  common::Error Concat(const std::vector<std::string>& sources, const std::string& destination) const override {
    return t_.Concat(sources, destination);
  }
  common::Error Delete(const std::string& path) const override { return t_.Delete(path); }
  common::Result<bool> Exists(const std::string& path) const override { return t_.Exists(path); }
  common::Result<models::FileInfo> Stat(const std::string& path) const override { return t_.Stat(path); }
  common::Error Truncate(const std::string& path, uint64_t size) const override {
    if constexpr (requires { t_.Truncate(path, size); }) {
      return t_.Truncate(path, size);
    } else {
      return truncateFile(path, size);
    }
  }

 private:
  const T& t_;
};

template <class T>
class UploadCipherOf final : public UploadCipher {
 public:
  explicit UploadCipherOf(const T& t) : t_(t) {}
  common::Result<std::string> Decrypt(models::DecryptParams p) const override { return t_.Decrypt(std::move(p)); }

 private:
  const T& t_;
};

template <class T>
class UploadCompressorOf final : public UploadCompressor {
 public:
  explicit UploadCompressorOf(const T& t) : t_(t) {}
  common::Result<std::unique_ptr<fs::ReadCloser>> Decompress(const models::DecompressParams& p) const override {
    return t_.Decompress(p);
  }

 private:
  const T& t_;
};

struct ChunkRequest {
  std::string UploadID;
  std::string Chunk;  // as received: encrypted, possibly compressed; moved in
  std::string CompressionType;
  std::string IV;
  // Where the client believes the chunk belongs. When set, a chunk for an
  // unfinished upload is refused with ErrConflict unless it equals the
  // partial file's size, so a chunk sent twice is never appended twice.
  std::optional<uint64_t> Offset;
};

struct UploadInfoResult {
  uint64_t Size = 0;         // declared
  uint64_t CurrentSize = 0;  // bytes on disk
};

class UploadService {
 public:
  // A new upload id for the client path; an existing file there is deleted
  // at once. ErrEntityTooLarge, ErrBadRequest or ErrInternal.
  common::Result<std::string> Start(const std::string& clientPath, uint64_t size) const;

  common::Result<UploadInfoResult> UploadInfo(const std::string& id) const;

  // The file's size after the chunk. A chunk for a complete upload is
  // dropped and the size answered. A chunk whose decoded bytes would take
  // the file past its declared size is refused with ErrEntityTooLarge and
  // the file keeps its size from before the chunk.
  common::Result<uint64_t> UploadFileChunk(ChunkRequest req) const;

  // Joins the uploads' files, in the order of ids, into the destination in
  // the background and removes the sources; the id of that task. Every id
  // is checked before anything starts.
  common::Result<std::string> ConcatUploads(const std::string& clientPath, const std::vector<std::string>& ids) const;

  // Removes the upload's file (if any) and its metadata.
  common::Error Delete(const std::string& id) const;

  struct Deps {
    std::shared_ptr<const UploadFS> uploadFS;
    std::shared_ptr<const UploadCipher> cipher;
    std::shared_ptr<const UploadCompressor> compressor;
    fs::TMPStorage<models::UploadMeta> tmpStorage;
    const path::Path* path;                    // outlives the service
    const password::Service* passwordService;  // outlives the service
    std::shared_ptr<tasks::AsyncTask> asyncTask;
    uint64_t maxSize;
    common::Logger logger;
  };
  explicit UploadService(Deps d) : d_(std::move(d)) {}

 private:
  common::Result<models::UploadMeta> load(const std::string& id) const;
  // Size of the target, 0 while it does not exist.
  common::Result<uint64_t> currentSize(const std::string& filename) const;

  Deps d_;
};

UploadService NewUploadService(std::shared_ptr<const UploadFS> uploadFS, std::shared_ptr<const UploadCipher> cipher,
                               std::shared_ptr<const UploadCompressor> compressor,
                               fs::TMPStorage<models::UploadMeta> tmpStorage, const path::Path& path,
                               const password::Service& passwordService, std::shared_ptr<tasks::AsyncTask> asyncTask,
                               uint64_t maxSize, common::Logger logger);

}  // namespace stowd::file
