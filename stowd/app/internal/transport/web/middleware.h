// The two wrappers every request passes before the router: CORS first, then
// the API token check. Each either replies itself or passes the request on.
// They look at the request head only and run as the server's gate, before
// any body is read: a refused request costs no body.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "common/log.h"
#include "stowd/app/internal/auth/token_checker.h"

namespace stowd::web {

// Allowed methods and exposed headers, joined with "," once.
extern const std::string kAllowedMethods;
extern const std::string kExposedHeaders;

// Echoes a non-empty Origin with the method and header lists; answers
// preflights (OPTIONS with Access-Control-Request-Method) 204 on any path.
common::http::Gate cors(common::http::Gate next);

class tokenAuthMiddleware {
 public:
  tokenAuthMiddleware(std::shared_ptr<auth::TokenChecker> checker, common::Logger logger)
      : checker_(std::move(checker)), logger_(std::move(logger)) {}

  // The token comes from the cookie "X-Box-Api-Token" when there is one,
  // else from the header of that name. Empty: 403. Checked after trimming:
  // valid passes, invalid 403, a failed check 500. "/health" is never checked.
  // A token the cache knows is settled on the spot; any other asks to be
  // checked where blocking is allowed (the user API may be slow).
  common::http::Gate wrap(common::http::Gate next) const;

 private:
  std::shared_ptr<auth::TokenChecker> checker_;
  common::Logger logger_;
};

}  // namespace stowd::web
