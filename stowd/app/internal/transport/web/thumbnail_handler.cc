/*
 * Turns the headers of a thumbnail request into a service call and the result into an HTTP reply.
 * Path, IV and size are checked in that order, and the first bad one ends the request before the
 * service is called. The service's own errors are then mapped to statuses.
 */
#include "stowd/app/internal/transport/web/thumbnail_handler.h"

#include <charconv>

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

namespace {

struct thumbnailHandler {
  std::shared_ptr<thumbnail::Service> service;

  void thumbnail(Exchange& ex) const {
    auto p = decodeBase64Header(ex, "x-file-path");
    if (!p) return writeError(ex.res, errs::ErrBadRequest);
    auto iv = extractIV(ex);
    if (!iv) return writeError(ex.res, errs::ErrBadRequest);
    std::string sizeText = ex.Header("x-thumbnail-size");
    unsigned size = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 10);
    // Both tests are needed: "256px" parses as 256 but stops at the "p", while an empty or
    // overflowing text sets ec.
    if (ec != std::errc() || end != sizeText.data() + sizeText.size()) return writeError(ex.res, errs::ErrBadRequest);
    auto chunk = service->Thumbnail(thumbnail::Request{
        .CompressionType = ex.Header("x-accept-encoding"),
        .IV = std::string(reinterpret_cast<const char*>(iv->data()), iv->size()),
        .Path = *p,
        .Size = size,
    });
    if (!chunk) {
      const common::Error& err = chunk.error();
      // These three get a bare status without a body; any other error is left to writeError.
      if (common::Is(err, thumbnail::ErrNotPicture)) return void(ex.res.result(415));
      if (common::Is(err, thumbnail::ErrBrokenPicture)) return void(ex.res.result(422));
      if (common::Is(err, thumbnail::ErrBusy)) {
        ex.res.set("Retry-After", "1");
        return void(ex.res.result(503));
      }
      return writeError(ex.res, err);
    }
    // The length must be read before the body is moved out of chunk below.
    ex.res.set("x-content-length", std::to_string(chunk->size()));
    ex.res.result(200);
    ex.res.body() = std::move(*chunk);
  }
};

}  // namespace

void initThumbnailHandler(common::http::Router& router, std::shared_ptr<thumbnail::Service> service) {
  auto h = std::make_shared<thumbnailHandler>(thumbnailHandler{std::move(service)});
  router.Handle("GET /thumbnail", [h](Exchange& ex) { h->thumbnail(ex); });
}

}  // namespace stowd::web
