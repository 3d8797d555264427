// "HEAD /download" (a file's size) and "GET /download" (one encoded byte
// range of a file).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/http_server.h"
#include "stowd/app/internal/file/download_service.h"

namespace stowd::web {

void initFileDownloadHandler(common::http::Router& router, std::shared_ptr<const file::DownloadService> service);

// "bytes=<first>-<last>": both numbers unsigned decimal, anything after the
// second ignored; nullopt for any other shape.
std::optional<std::pair<uint64_t, uint64_t>> parseRange(std::string_view header);

}  // namespace stowd::web
