/*
 * Builds the gates that a request passes before its handler: one adds the CORS headers and answers
 * preflights, the other checks the API token. Each wraps the next gate and either calls it or
 * returns its own decision.
 */
#include "stowd/app/internal/transport/web/middleware.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;

const std::string kAllowedMethods = "GET,POST,PATCH,DELETE,PUT,OPTIONS,HEAD";
// Browsers hide other non-basic reply headers from cross-origin scripts, so a header they must
// read belongs in this list.
const std::string kExposedHeaders =
    "x-content-length,Tus-Version,Tus-Extension,Tus-Max-Size,Location,Upload-Length,Upload-Offset,X-Task-ID,"
    "X-Box-Api-Token,x-archive-path";

common::http::Gate cors(common::http::Gate next) {
  return [next = std::move(next)](Exchange& ex, bool mayBlock) {
    // Set before the next gate runs, so that a refusal such as 403 also carries these headers and
    // a browser script can see its status.
    if (std::string origin = ex.Header("Origin"); !origin.empty()) {
      ex.res.set("Access-Control-Allow-Origin", origin);
      ex.res.set("Access-Control-Allow-Methods", kAllowedMethods);
      ex.res.set("Access-Control-Expose-Headers", kExposedHeaders);
      if (std::string reqHeaders = ex.Header("Access-Control-Request-Headers"); !reqHeaders.empty())
        ex.res.set("Access-Control-Allow-Headers", reqHeaders);
    }
    // Browsers send preflights without credentials, so they must be answered before a token check.
    // A plain OPTIONS request, such as the one for /files, goes on.
    if (ex.req.method_string() == "OPTIONS" && !ex.Header("Access-Control-Request-Method").empty()) {
      ex.res.result(204);
      return common::http::Admit::Reply;
    }
    return next(ex, mayBlock);
  };
}

common::http::Gate tokenAuthMiddleware::wrap(common::http::Gate next) const {
  using common::http::Admit;
  // The captures are copies, so the gate does not depend on the lifetime of this middleware
  // object.
  return [checker = checker_, logger = logger_, next = std::move(next)](Exchange& ex, bool mayBlock) {
    if (ex.path == "/health") return next(ex, mayBlock);
    // A cookie wins even when it is empty, so a browser's stale empty cookie
    // cannot be overridden by a header.
    const auto cookie = ex.Cookie("X-Box-Api-Token");
    const std::string_view token = cookie ? std::string_view(*cookie) : std::string_view(ex.req["X-Box-Api-Token"]);
    if (token.empty()) {
      writeError(ex.res, errs::ErrForbidden);
      return Admit::Reply;
    }
    std::string trimmed(trimSpace(token));
    common::Result<bool> valid = false;
    if (auto known = checker->Cached(trimmed))
      valid = *known;
    else if (!mayBlock)
      return Admit::Blocking;
    else
      valid = checker->CheckToken(ex.ctx, trimmed);
    // Tests whether the check itself failed; the answer it gave is tested separately below.
    if (!valid) {
      logger.Error("failed to check token", {{"err", valid.error()}});
      writeError(ex.res, errs::ErrInternal);
      return Admit::Reply;
    }
    if (!*valid) {
      writeError(ex.res, errs::ErrForbidden);
      return Admit::Reply;
    }
    return next(ex, mayBlock);
  };
}

}  // namespace stowd::web
