// The six resumable-upload routes (a dialect of tus 1.0.0): OPTIONS and POST
// /files, HEAD, PATCH and DELETE /files/{upload_id}, and POST
// /files/concatenation. Every reply carries "Tus-Version: 1.0.0".
//
// The server's body limit must be at least maxChunkSize (RunHTTP sets it to
// maxChunkSize): a chunk body past it is answered 413.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "stowd/app/internal/file/upload_service.h"

namespace stowd::web {

void initFileUploadHandler(common::http::Router& router, std::shared_ptr<const file::UploadService> service,
                           uint64_t maxUploadSize, uint64_t maxChunkSize);

// The client path carried (base64) by the "filename" item of an
// Upload-Metadata value; nullopt when there is none.
std::optional<std::string> filenameFromMetadata(std::string_view header);

}  // namespace stowd::web
