#include "stowd/app/internal/transport/web/file_download_handler.h"

#include <charconv>

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

namespace {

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
    auto chunk = service->Download(file::DownloadRequest{
        .CompressionType = ex.Header("x-accept-encoding"),
        .IV = std::string(reinterpret_cast<const char*>(iv->data()), iv->size()),
        .Path = *p,
        .Start = range->first,
        .End = range->second + 1,  // the service's end is exclusive
    });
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
