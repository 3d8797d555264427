/*
 * Turns resumable-upload requests into calls on the upload service. A client creates an upload and
 * gets its id in Location, sends chunks at the offset it has reached, asks for the stored size
 * when it has to resume, and then joins uploads or deletes one. One handler object serves all the
 * routes, and its set of busy ids keeps two chunk requests for the same upload from running at
 * once.
 */
#include "stowd/app/internal/transport/web/file_upload_handler.h"

#include <charconv>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/sync.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

namespace {

// Unsigned 64-bit decimal, digits only, nothing else.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first non-digit, so "12a" parses as 12 but fails the end check; a
  // value past 64 bits, such as 18446744073709551616, fails through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A request body read as it arrives.
class StreamedBody : public fs::Reader {
 public:
  explicit StreamedBody(Exchange& ex) : ex_(ex) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    auto k = ex_.ReadBody(buf, n);
    // Only successful reads are counted, so a failed one leaves Remaining unchanged.
    if (k) read_ += *k;
    return k;
  }
  // Counts down from the whole body size: after 400 bytes of a 1000-byte body it gives 600.
  std::optional<uint64_t> Remaining() const override { return ex_.BodySize() - read_; }

 private:
  Exchange& ex_;
  uint64_t read_ = 0;
};

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty s gives one empty piece. The
// pieces are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Splits on runs of white space and, unlike split, drops empty pieces: "  filename  YQ== " gives
// "filename" and "YQ==". These are views into s too.
std::vector<std::string_view> fields(std::string_view s) {
  static constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (;;) {
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return out;
    s.remove_prefix(b);
    size_t e = s.find_first_of(kSpace);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) return out;
    s.remove_prefix(e);
  }
}

void badHeader(Exchange& ex, std::string_view name) {
  writeBodyError(ex.res, "Invalid " + std::string(name) + " header", errs::ErrBadRequest);
}

struct fileUploadHandler {
  std::shared_ptr<const file::UploadService> service;
  uint64_t maxUploadSize;
  uint64_t maxChunkSize;
  // Ids with a chunk request under way; the only member that requests change.
  common::ConcurrentSet inProgressUploads;

  void uploadOptions(Exchange& ex) {
    ex.res.set("Tus-Extension", "creation,termination");
    ex.res.set("Tus-Max-Size", std::to_string(maxUploadSize));
    ex.res.result(204);
  }

  void createUpload(Exchange& ex) {
    // An absent header reads as an empty string, which parseUint refuses, so absent and malformed
    // lengths get the same 400.
    auto size = parseUint(ex.Header("X-Upload-Length"));
    if (!size) return badHeader(ex, "X-Upload-Length");
    std::string meta = ex.Header("Upload-Metadata");
    if (meta.empty()) return badHeader(ex, "Upload-Metadata");
    auto filename = filenameFromMetadata(meta);
    if (!filename) {
      return writeBodyError(ex.res, "Failed to find valid filename in metadata header", errs::ErrBadRequest);
    }
    auto id = service->Start(*filename, *size);
    if (!id) return writeError(ex.res, id.error());
    ex.res.set("Location", "/files/" + *id);
    ex.res.result(201);
  }

  void uploadInfo(Exchange& ex) {
    auto info = service->UploadInfo(ex.Param("upload_id"));
    if (!info) return writeError(ex.res, info.error());
    ex.res.set("Upload-Length", std::to_string(info->Size));
    ex.res.set("Upload-Offset", std::to_string(info->CurrentSize));
    ex.res.result(200);
  }

  void uploadFileChunk(Exchange& ex) {
    std::string id = ex.Param("upload_id");
    // The id is claimed before anything else is checked. A second request for it gets 409 and
    // returns before the guard below exists, so it cannot release the first one's claim.
    if (!inProgressUploads.AddIfAbsent(id)) return writeError(ex.res, errs::ErrConflict);
    // Gives the id back on every return path; without it an early error would leave the upload
    // answering 409. It refers to the local id, which is declared earlier and so outlives it.
    struct Release {
      common::ConcurrentSet& set;
      const std::string& id;
      ~Release() { set.Remove(id); }
    } release{inProgressUploads, id};

    auto iv = extractIV(ex);
    if (!iv) return badHeader(ex, "X-Initialization-Vector");
    auto offset = parseUint(ex.Header("Upload-Offset"));
    if (!offset) return badHeader(ex, "Upload-Offset");
    const uint64_t bodySize = ex.BodySize();
    // An oversized body may be flagged rather than read, so the flag is tested as well as the
    // size. Refusing here means the service never sees the chunk.
    if (ex.bodyTooLarge || bodySize > maxChunkSize) return writeError(ex.res, errs::ErrEntityTooLarge);

    StreamedBody body(ex);
    // The bytes travel one way only: a streamed request leaves Chunk empty and sets Body, any
    // other moves its buffered body into Chunk and leaves Body null. Body points at a local, so it
    // is valid only during this call.
    auto size = service->UploadFileChunk(file::ChunkRequest{
        .UploadID = id,
        .Chunk = ex.BodyStreams() ? std::string() : std::move(ex.req.body()),
        .CompressionType = ex.Header("X-Content-Encoding"),
        .IV = std::string(reinterpret_cast<const char*>(iv->data()), iv->size()),
        .Offset = *offset,
        .Body = ex.BodyStreams() ? &body : nullptr,
        .BodySize = bodySize,
    });
    if (!size) return writeError(ex.res, size.error());
    // The service returns the upload's size, which decides the reply. With offset 100, a size of
    // 80 means the client is ahead and gets 400, 160 is sent back as the new Upload-Offset, and
    // exactly 100 gives 204 without that header.
    if (*size < *offset) {
      return writeBodyError(ex.res, "upload-offset is greater than current size", errs::ErrBadRequest);
    }
    if (*size > *offset) ex.res.set("Upload-Offset", std::to_string(*size));
    ex.res.result(204);
  }

  void concatUploads(Exchange& ex) {
    std::string idsHeader = ex.Header("X-Upload-IDs");
    if (idsHeader.empty()) return badHeader(ex, "X-Upload-IDs");
    std::vector<std::string> ids;
    // The ids keep the order of the header and are copied into strings; they are not trimmed, so
    // "a, b" yields " b" as the second id.
    for (auto id : split(idsHeader, ',')) ids.emplace_back(id);
    std::string output;
    // The output path is optional: without the header the service receives an empty string, while
    // a value that does not decode is refused.
    if (std::string raw = ex.Header("X-Concat-Output"); !raw.empty()) {
      auto decoded = common::Base64Decode(raw);
      if (!decoded) return badHeader(ex, "X-Concat-Output");
      output = std::move(*decoded);
    }
    auto task = service->ConcatUploads(output, ids);
    if (!task) return writeError(ex.res, task.error());
    ex.res.set("X-Task-ID", *task);
    ex.res.result(201);
  }

  void deleteUpload(Exchange& ex) {
    if (auto err = service->Delete(ex.Param("upload_id"))) return writeError(ex.res, err);
    ex.res.result(204);
  }
};

// Every reply of the upload routes, errors included, names the protocol
// version.
common::http::Handler tusHeadersMiddleware(std::shared_ptr<fileUploadHandler> h,
                                           void (fileUploadHandler::*route)(Exchange&)) {
  // The version is set before the route runs, so early error returns carry it as well.
  return [h = std::move(h), route](Exchange& ex) {
    ex.res.set("Tus-Version", "1.0.0");
    ((*h).*route)(ex);
  };
}

}  // namespace

// Takes the first item whose key is "filename": "filetype dGV4dA==,filename YS50eHQ=" gives
// "a.txt". An item with fewer than two fields ends the search with nullopt, as does a filename
// that is not valid base64.
std::optional<std::string> filenameFromMetadata(std::string_view header) {
  for (auto item : split(header, ',')) {
    auto f = fields(item);
    if (f.size() < 2) return std::nullopt;
    if (f[0] != "filename") continue;
    return common::Base64Decode(f[1]);
  }
  return std::nullopt;
}

void initFileUploadHandler(common::http::Router& router, std::shared_ptr<const file::UploadService> service,
                           uint64_t maxUploadSize, uint64_t maxChunkSize) {
  auto h = std::make_shared<fileUploadHandler>(std::move(service), maxUploadSize, maxChunkSize);
  router.Handle("OPTIONS /files", tusHeadersMiddleware(h, &fileUploadHandler::uploadOptions));
  router.Handle("POST /files", tusHeadersMiddleware(h, &fileUploadHandler::createUpload));
  router.Handle("HEAD /files/{upload_id}", tusHeadersMiddleware(h, &fileUploadHandler::uploadInfo));
  router.Handle("PATCH /files/{upload_id}", tusHeadersMiddleware(h, &fileUploadHandler::uploadFileChunk));
  // The fixed path does not compete with /files/{upload_id}, because none of the routes with an id
  // uses POST.
  router.Handle("POST /files/concatenation", tusHeadersMiddleware(h, &fileUploadHandler::concatUploads));
  router.Handle("DELETE /files/{upload_id}", tusHeadersMiddleware(h, &fileUploadHandler::deleteUpload));
}

}  // namespace stowd::web
