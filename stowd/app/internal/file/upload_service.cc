#include "stowd/app/internal/file/upload_service.h"

#include <algorithm>
#include <filesystem>

#include "common/sync.h"
#include "common/uuid.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/fs/path.h"

namespace stowd::file {

namespace {

const common::Error& errPastDeclaredSize() {
  static const common::Error e = common::Error::New("chunk goes past the declared size");
  return e;
}

const common::Error& errShortChunk() {
  static const common::Error e = common::Error::New("chunk body ended early");
  return e;
}

// Passes at most limit bytes; a source that holds more fails once the limit
// is reached, so the caller learns that the chunk overshoots.
class LimitReader : public fs::Reader {
 public:
  LimitReader(fs::Reader& src, uint64_t limit) : src_(src), left_(limit) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      char probe;
      auto k = src_.Read(&probe, 1);
      if (!k) return k;
      if (*k > 0) return common::Fail(errPastDeclaredSize());
      return size_t(0);
    }
    auto k = src_.Read(buf, size_t(std::min<uint64_t>(n, left_)));
    if (k) left_ -= *k;
    return k;
  }
  std::optional<uint64_t> Remaining() const override {
    auto r = src_.Remaining();
    if (!r) return std::nullopt;
    return std::min(*r, left_);
  }
  // Whole only when it fits; otherwise piecewise, so that the overshoot is
  // caught by Read.
  std::optional<std::string_view> Rest() override {
    auto r = src_.Remaining();
    if (!r || *r > left_) return std::nullopt;
    auto rest = src_.Rest();
    if (rest) left_ -= rest->size();
    return rest;
  }

 private:
  fs::Reader& src_;
  uint64_t left_;
};

// Passes the size bytes of a streamed chunk body, and remembers when the
// body failed or ended early (its reads fail then), so that a broken body
// is told from a chunk that does not decode.
class BodyReader : public fs::Reader {
 public:
  BodyReader(fs::Reader& src, uint64_t size) : src_(src), left_(size) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t(0);
    auto k = src_.Read(buf, size_t(std::min<uint64_t>(n, left_)));
    if (!k) err_ = k.error();
    else if (*k == 0) err_ = errShortChunk();
    if (err_) return common::Fail(err_);
    left_ -= *k;
    return k;
  }
  std::optional<uint64_t> Remaining() const override { return left_; }
  const common::Error& Err() const { return err_; }

 private:
  fs::Reader& src_;
  uint64_t left_;
  common::Error err_;
};

}  // namespace

common::Result<models::UploadMeta> UploadService::load(const std::string& id) const {
  if (!common::IsUUID(id)) return common::Fail(errs::ErrBadRequest);
  auto meta = d_.tmpStorage.Load(id);
  if (!meta) {
    d_.logger.Error("failed to load upload meta", {{"err", meta.error()}});
    return common::Fail(errs::ErrInternal);
  }
  if (!*meta) return common::Fail(errs::ErrNotFound);
  return std::move(**meta);
}

common::Error UploadService::checkNewName(const std::string& clientPath, const std::string& abs) const {
  // The alias names the disk directory itself, which a file must not
  // replace; nor may it take the place of the disk's system folder.
  if (fs::IsRoot(clientPath) || fs::IsSystemFolder(clientPath)) return errs::ErrForbidden;
  if (fs::HasControlChar(clientPath)) {
    d_.logger.Warn("refused file name with a control character", {{"path", abs}});
    return errs::ErrBadRequest;
  }
  return {};
}

common::Result<uint64_t> UploadService::currentSize(const std::string& filename) const {
  auto exists = d_.uploadFS->Exists(filename);
  if (!exists) {
    d_.logger.Error("failed to check file existence", {{"err", exists.error()}});
    return common::Fail(errs::ErrInternal);
  }
  if (!*exists) return uint64_t(0);
  auto info = d_.uploadFS->Stat(filename);
  if (!info) {
    d_.logger.Error("failed to stat file", {{"err", info.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return info->CurrentSize;
}

common::Result<std::string> UploadService::Start(const std::string& clientPath, uint64_t size) const {
  if (size > d_.maxSize) return common::Fail(errs::ErrEntityTooLarge);
  auto p = d_.path->Correct(clientPath);
  if (!p) {
    d_.logger.Warn("correct path error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  if (auto err = checkNewName(clientPath, *p)) return common::Fail(err);
  auto exists = d_.uploadFS->Exists(*p);
  if (!exists) {
    d_.logger.Error("failed to check file existence", {{"err", exists.error()}});
    return common::Fail(errs::ErrInternal);
  }
  if (*exists) {
    if (auto err = d_.uploadFS->Delete(*p)) {
      d_.logger.Error("failed to delete file", {{"err", err}});
      return common::Fail(errs::ErrInternal);
    }
  }
  std::string id = common::NewUUID();
  if (auto err = d_.tmpStorage.Save(id, models::UploadMeta{*p, size})) {
    d_.logger.Error("failed to save upload meta", {{"err", err}});
    return common::Fail(errs::ErrInternal);
  }
  return id;
}

common::Result<UploadInfoResult> UploadService::UploadInfo(const std::string& id) const {
  auto meta = load(id);
  if (!meta) return common::Fail(meta.error());
  auto current = currentSize(meta->Filename);
  if (!current) return common::Fail(current.error());
  return UploadInfoResult{meta->Size, *current};
}

common::Result<uint64_t> UploadService::UploadFileChunk(ChunkRequest req) const {
  auto meta = load(req.UploadID);
  if (!meta) return common::Fail(meta.error());
  auto exists = d_.uploadFS->Exists(meta->Filename);
  if (!exists) {
    d_.logger.Error("failed to check file existence", {{"err", exists.error()}});
    return common::Fail(errs::ErrInternal);
  }
  uint64_t before = 0;
  if (*exists) {
    auto info = d_.uploadFS->Stat(meta->Filename);
    if (!info) {
      d_.logger.Error("failed to stat file", {{"err", info.error()}});
      return common::Fail(errs::ErrInternal);
    }
    before = info->CurrentSize;
    if (before == meta->Size) return before;  // complete: the chunk is dropped
  }
  if (req.Offset && *req.Offset != before) return common::Fail(errs::ErrConflict);
  const uint64_t chunkSize = req.Body ? req.BodySize : req.Chunk.size();
  if (chunkSize == 0 || chunkSize >= d_.maxSize || req.IV.empty()) {
    return common::Fail(errs::ErrBadRequest);
  }
  auto password = d_.passwordService->Password(meta->Filename);
  if (!password) {
    d_.logger.Error("failed to find password for disk", {{"filename", meta->Filename}});
    return common::Fail(errs::ErrInternal);
  }
  const uint64_t room = meta->Size > before ? meta->Size - before : 0;
  const Append at{req.UploadID, *meta, *exists, before};

  // Without a disk password or compression a streamed chunk is the file's
  // bytes as they are: measured first, then written as they arrive.
  if (req.Body && password->empty() && req.CompressionType.empty()) {
    if (chunkSize > room) return common::Fail(errs::ErrEntityTooLarge);
    return appendWhole(at, *req.Body, chunkSize);
  }
  // Any other is decoded whole. With a password the cipher reads the body
  // itself and derives the key from its salt while the rest arrives.
  std::optional<BodyReader> body;
  if (req.Body) body.emplace(*req.Body, chunkSize);
  auto plain = d_.cipher->Decrypt(
      models::DecryptParams{std::move(req.IV), std::move(req.Chunk), *password, body ? &*body : nullptr});
  if (body && body->Err()) {
    d_.logger.Error("failed to read upload chunk", {{"err", body->Err()}});
    return common::Fail(errs::ErrInternal);
  }
  if (!plain) {
    d_.logger.Error("failed to decrypt upload chunk", {{"err", plain.error()}});
    return common::Fail(errs::ErrInternal);
  }
  // Plain chunks are measured before anything is written.
  if (!compressor::isGzip(req.CompressionType) && plain->size() > room) return common::Fail(errs::ErrEntityTooLarge);
  fs::StringReader src(*plain);
  auto decoded = d_.compressor->Decompress(models::DecompressParams{req.CompressionType, &src});
  if (!decoded) {
    d_.logger.Error("failed to decompress upload chunk", {{"err", decoded.error()}});
    return common::Fail(errs::ErrInternal);
  }
  LimitReader limited(**decoded, room);
  auto appended = appendWhole(at, limited, std::nullopt);
  if (auto err = (*decoded)->Close()) d_.logger.Error("failed to close decompressed reader", {{"err", err}});
  return appended;
}

common::Result<uint64_t> UploadService::appendWhole(const Append& at, fs::Reader& src,
                                                    std::optional<uint64_t> length) const {
  const std::string mark = at.id + kChunkMark;
  if (auto err = d_.tmpStorage.Save(mark, models::UploadMeta{at.meta.Filename, at.before}, false)) {
    d_.logger.Error("failed to save upload meta", {{"err", err}});
    return common::Fail(errs::ErrInternal);
  }
  auto appended = d_.uploadFS->Append(at.meta.Filename, src);
  common::Error err;
  if (!appended) {
    err = appended.error();
  } else if (length && appended->CurrentSize != at.before + *length) {
    err = errShortChunk();
  }
  const bool tooLarge = err && common::Is(err, errPastDeclaredSize());
  if (err && !tooLarge) d_.logger.Error("failed to append to file", {{"err", err}});
  auto undo = [&] {
    const auto& file = at.meta.Filename;
    auto undone = at.existed ? d_.uploadFS->Truncate(file, at.before) : d_.uploadFS->Delete(file);
    // On failure the mark stays: the next start cuts the file back.
    if (undone) d_.logger.Error("failed to append to file", {{"err", undone}});
    return !undone;
  };
  // What a decoder wrote before it failed stays, as the client may resume
  // from there; a chunk of known length is all or nothing.
  if ((tooLarge || (err && length)) && !undo()) return common::Fail(errs::ErrInternal);
  if (auto e = d_.tmpStorage.Delete(mark)) {
    d_.logger.Error("failed to delete upload meta", {{"err", e}});
    // The mark would cut the chunk off at the next start: it fails now
    // rather than vanish then.
    if (!err) {
      undo();
      return common::Fail(errs::ErrInternal);
    }
  }
  if (err) return common::Fail(tooLarge ? errs::ErrEntityTooLarge : errs::ErrInternal);
  return appended->CurrentSize;
}

void UploadService::RollBackUnfinishedChunks() const {
  // Records half-written when the process died: the whole ones stand.
  auto leftovers = d_.tmpStorage.RemoveLeftovers([](std::string_view key) {
    if (key.ends_with(kChunkMark)) key.remove_suffix(std::string_view(kChunkMark).size());
    return common::IsUUID(key);
  });
  if (!leftovers) d_.logger.Error("failed to delete upload meta", {{"err", leftovers.error()}});
  auto keys = d_.tmpStorage.Keys();
  if (!keys) {
    d_.logger.Error("failed to load upload meta", {{"err", keys.error()}});
    return;
  }
  for (const auto& key : *keys) {
    if (!key.ends_with(kChunkMark)) continue;
    auto mark = d_.tmpStorage.Load(key);
    if (mark && *mark) {
      const auto& [filename, before] = **mark;
      auto info = d_.uploadFS->Stat(filename);
      if (info && info->CurrentSize > before) {
        // An upload's file is made by its first chunk: one that ends up
        // empty goes again.
        auto err = before == 0 ? d_.uploadFS->Delete(filename) : d_.uploadFS->Truncate(filename, before);
        if (err) {
          d_.logger.Error("failed to roll back upload chunk", {{"filename", filename}, {"err", err}});
          continue;
        }
        d_.logger.Warn("rolled back unfinished upload chunk", {{"filename", filename}, {"size", before}});
      }
    }
    if (auto err = d_.tmpStorage.Delete(key)) d_.logger.Error("failed to delete upload meta", {{"err", err}});
  }
}

common::Result<std::string> UploadService::ConcatUploads(const std::string& clientPath,
                                                         const std::vector<std::string>& ids) const {
  auto dest = d_.path->Correct(clientPath);
  if (!dest) return common::Fail(errs::ErrBadRequest);
  if (auto err = checkNewName(clientPath, *dest)) return common::Fail(err);

  std::vector<std::string> sources(ids.size());
  {
    common::TaskGroup group;
    for (size_t i = 0; i < ids.size(); ++i) {
      group.Go([this, &ids, &sources, i]() -> common::Error {
        auto meta = load(ids[i]);
        if (!meta) return meta.error();
        sources[i] = meta->Filename;
        return {};
      });
    }
    if (auto err = group.Wait()) return common::Fail(err);
  }

  auto fsys = d_.uploadFS;
  auto logger = d_.logger;
  return d_.asyncTask->Do([fsys, logger, sources = std::move(sources), dest = *dest]() -> common::Error {
    if (auto err = fsys->Concat(sources, dest)) {
      logger.Error("failed to concat uploads", {{"err", err}});
      return err;
    }
    for (const auto& s : sources) {
      // A source written over by the result is the result now.
      if (s == dest) continue;
      if (auto err = fsys->Delete(s)) {
        logger.Error("failed to removed concatenation source", {{"err", err}});
        return err;
      }
    }
    return {};
  });
}

common::Error UploadService::Delete(const std::string& id) const {
  auto meta = load(id);
  if (!meta) return meta.error();
  auto exists = d_.uploadFS->Exists(meta->Filename);
  if (!exists) {
    d_.logger.Error("failed to check file existence", {{"err", exists.error()}});
    return errs::ErrInternal;
  }
  if (*exists) {
    if (auto err = d_.uploadFS->Delete(meta->Filename)) {
      d_.logger.Error("failed to delete upload file", {{"err", err}});
      return errs::ErrInternal;
    }
  }
  if (auto err = d_.tmpStorage.Delete(id)) {
    d_.logger.Error("failed to delete upload meta", {{"err", err}});
    return errs::ErrInternal;
  }
  return {};
}

}  // namespace stowd::file
