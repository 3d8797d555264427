// "GET /thumbnail": a small picture of a photo on the disk, sent as one
// chunk in the download format.
//
// Request headers as for "GET /download" (x-file-path, X-Initialization-
// Vector, x-accept-encoding; no range) plus x-thumbnail-size, the longest
// side wanted: "256" or "1024". The body is the thumbnail (a JPEG),
// compressed and encrypted like a download chunk; x-content-length gives
// its length.
//
// | situation                                        | status            |
// |--------------------------------------------------|-------------------|
// | made or found in the cache                       | 200               |
// | a header absent or malformed, a size not listed  | 400               |
// | no such file                                     | 404               |
// | a folder                                         | 409               |
// | declared width × height past the pixel limit     | 413               |
// | not a picture (no decoder for it, a video, text) | 415               |
// | a picture format that does not decode            | 422               |
// | every decoding slot and waiting place is taken   | 503, Retry-After  |
// | anything else                                    | 500               |
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/thumbnail/service.h"

namespace stowd::web {

void initThumbnailHandler(common::http::Router& router, std::shared_ptr<thumbnail::Service> service);

}  // namespace stowd::web
