#include "stowd/app/internal/transport/web/middleware.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

const std::string kAllowedMethods = "GET,POST,PATCH,DELETE,PUT,OPTIONS,HEAD";
const std::string kExposedHeaders =
    "x-content-length,Tus-Version,Tus-Extension,Tus-Max-Size,Location,Upload-Length,Upload-Offset,X-Task-ID,"
    "X-Box-Api-Token,x-archive-path";

common::http::Handler cors(common::http::Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    if (std::string origin = ex.Header("Origin"); !origin.empty()) {
      ex.res.set("Access-Control-Allow-Origin", origin);
      ex.res.set("Access-Control-Allow-Methods", kAllowedMethods);
      ex.res.set("Access-Control-Expose-Headers", kExposedHeaders);
      if (std::string reqHeaders = ex.Header("Access-Control-Request-Headers"); !reqHeaders.empty())
        ex.res.set("Access-Control-Allow-Headers", reqHeaders);
    }
    if (ex.req.method_string() == "OPTIONS" && !ex.Header("Access-Control-Request-Method").empty()) {
      ex.res.result(204);
      return;
    }
    next(ex);
  };
}

common::http::Handler tokenAuthMiddleware::wrap(common::http::Handler next) const {
  return [checker = checker_, logger = logger_, next = std::move(next)](Exchange& ex) {
    if (ex.path == "/health") {
      next(ex);
      return;
    }
    // A cookie wins even when it is empty, so a browser's stale empty cookie
    // cannot be overridden by a header.
    std::string token;
    if (auto cookie = ex.Cookie("X-Box-Api-Token")) token = std::move(*cookie);
    else token = ex.Header("X-Box-Api-Token");
    if (token.empty()) {
      writeError(ex.res, errs::ErrForbidden);
      return;
    }
    auto valid = checker->CheckToken(ex.ctx, std::string(trimSpace(token)));
    if (!valid) {
      logger.Error("failed to check token", {{"err", valid.error()}});
      writeError(ex.res, errs::ErrInternal);
      return;
    }
    if (!*valid) {
      writeError(ex.res, errs::ErrForbidden);
      return;
    }
    next(ex);
  };
}

}  // namespace stowd::web
