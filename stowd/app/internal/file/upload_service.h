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
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/tmp_storage.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::file {

struct ChunkRequest {
  std::string UploadID;
  std::string Chunk;  // as received: encrypted, possibly compressed; moved in
  std::string CompressionType;
  std::string IV;
  // Where the client believes the chunk belongs. When set, a chunk for an
  // unfinished upload is refused with ErrConflict unless it equals the
  // partial file's size, so a chunk sent twice is never appended twice.
  std::optional<uint64_t> Offset;
  // Instead of Chunk: the chunk as it arrives, BodySize bytes in all. A
  // plain chunk (no disk password, no compression) is written as it is read;
  // any other is read whole first.
  fs::Reader* Body = nullptr;
  uint64_t BodySize = 0;
};

struct UploadInfoResult {
  uint64_t Size = 0;         // declared
  uint64_t CurrentSize = 0;  // bytes on disk
};

class UploadService {
 public:
  // A new upload id for the client path; an existing file there is deleted
  // at once. ErrEntityTooLarge, ErrBadRequest, ErrInternal, or ErrForbidden
  // for a disk itself or its system folder (as for a concatenation output).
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

  // Cuts back the files of chunks that were being appended when the
  // process last ended, and removes the metadata files it left half
  // written. Run at start, before any chunk is taken.
  void RollBackUnfinishedChunks() const;

  struct Deps {
    std::shared_ptr<const UploadFS> uploadFS;
    std::shared_ptr<const UploadCipher> cipher;
    std::shared_ptr<const UploadCompressor> compressor;
    fs::TMPStorage<models::UploadMeta> tmpStorage;
    std::shared_ptr<const path::Path> path;
    std::shared_ptr<const password::Service> passwordService;
    std::shared_ptr<tasks::AsyncTask> asyncTask;
    uint64_t maxSize;
    common::Logger logger;
  };
  explicit UploadService(Deps d) : d_(std::move(d)) {}

 private:
  common::Result<models::UploadMeta> load(const std::string& id) const;
  // Where a chunk goes: the upload and its file's state before it.
  struct Append {
    const std::string& id;
    const models::UploadMeta& meta;
    bool existed;
    uint64_t before;
  };
  // The key of the record kept while a chunk is appended: the file's name
  // and its size before the chunk.
  static constexpr char kChunkMark[] = ".chunk";
  // Appends src to the file. The file is cut back to its size before when
  // src goes past the declared size (ErrEntityTooLarge) or, given its
  // length, when src fails or ends short; the record above has it cut back
  // at the next start should the process end midway. The size after.
  common::Result<uint64_t> appendWhole(const Append& at, fs::Reader& src, std::optional<uint64_t> length) const;
  // Whether a file may be made at the client path (abs once corrected).
  common::Error checkNewName(const std::string& clientPath, const std::string& abs) const;
  // Size of the target, 0 while it does not exist.
  common::Result<uint64_t> currentSize(const std::string& filename) const;

  Deps d_;
};

}  // namespace stowd::file
