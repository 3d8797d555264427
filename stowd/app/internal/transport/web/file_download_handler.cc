#include "stowd/app/internal/transport/web/file_download_handler.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/byte_budget.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

namespace {

// An encoded chunk is made whole in memory before it is sent, since its
// length goes in the head, and a client may take its time reading it. All
// the chunks being made or sent share this many bytes, each counted twice
// its range (the bytes read and their encoded copy). A request that finds
// no room within a second is answered 503, as when every worker is busy.
constexpr size_t kChunkBytesInFlight = size_t(320) << 20;
constexpr auto kWaitForRoom = std::chrono::seconds(1);

common::ByteBudget& chunkBudget() {
  static common::ByteBudget budget(kChunkBytesInFlight);
  return budget;
}

struct fileDownloadHandler {
  std::shared_ptr<const file::DownloadService> service;

  void fileStat(Exchange& ex) const {
    auto p = decodeBase64Header(ex, "x-file-path");
    if (!p) return writeError(ex.res, errs::ErrBadRequest);
    auto info = service->Stat(*p);
    if (!info) return writeError(ex.res, info.error());
    ex.res.set("x-content-length", std::to_string(info->CurrentSize));
    ex.res.result(204);
  }

  void downloadChunk(Exchange& ex) const {
    auto p = decodeBase64Header(ex, "x-file-path");
    if (!p) return writeError(ex.res, errs::ErrBadRequest);
    auto iv = extractIV(ex);
    if (!iv) return writeError(ex.res, errs::ErrBadRequest);
    auto range = parseRange(ex.Header("range"));
    if (!range) return writeError(ex.res, errs::ErrBadRequest);
    const file::DownloadRequest req{
        .CompressionType = ex.Header("x-accept-encoding"),
        .IV = std::string(reinterpret_cast<const char*>(iv->data()), iv->size()),
        .Path = *p,
        .Start = range->first,
        .End = range->second + 1,  // the service's end is exclusive
    };
    // A range sent as the file holds it is read as the client takes it.
    auto plain = service->OpenPlain(req);
    if (!plain) return writeError(ex.res, plain.error());
    if (*plain) {
      std::shared_ptr<fs::ReadCloser> reader = std::move((*plain)->reader);
      ex.res.set("x-content-length", std::to_string((*plain)->size));
      ex.res.result(200);
      ex.bodySource = Exchange::BodySource{(*plain)->size, [reader](char* p, size_t n) { return reader->Read(p, n); }};
      return;
    }
    const uint64_t want = req.End > req.Start ? std::min<uint64_t>(req.End - req.Start, kChunkBytesInFlight / 2) * 2
                                              : 0;
    auto share = chunkBudget().Take(size_t(want), kWaitForRoom);
    if (!share) return common::http::WriteText(ex.res, 503, "503 Service Unavailable\n");
    // A client that left while this one waited for room gets no chunk: its
    // share goes back at once.
    if (ex.ctx.Done()) return common::http::WriteText(ex.res, 503, "503 Service Unavailable\n");
    ex.heldUntilSent.push_back(std::move(share));
    auto chunk = service->Download(req);
    if (!chunk) return writeError(ex.res, chunk.error());
    ex.res.set("x-content-length", std::to_string(chunk->size()));
    ex.res.result(200);
    ex.res.body() = std::move(*chunk);
  }
};

// Scans an unsigned decimal number the way a formatted scan does: leading
// blanks skipped, an optional "+", then digits.
std::optional<uint64_t> scanUint(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(size_t(end - s.data()));
  return v;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parseRange(std::string_view s) {
  if (!s.starts_with("bytes=")) return std::nullopt;
  s.remove_prefix(6);
  auto first = scanUint(s);
  if (!first || !s.starts_with("-")) return std::nullopt;
  s.remove_prefix(1);
  auto last = scanUint(s);
  if (!last) return std::nullopt;
  return std::make_pair(*first, *last);
}

void initFileDownloadHandler(common::http::Router& router, std::shared_ptr<const file::DownloadService> service) {
  auto h = std::make_shared<fileDownloadHandler>(fileDownloadHandler{std::move(service)});
  router.Handle("HEAD /download", [h](Exchange& ex) { h->fileStat(ex); });
  router.Handle("GET /download", [h](Exchange& ex) { h->downloadChunk(ex); });
}

}  // namespace stowd::web
