// The two wrappers every request passes before the router: CORS first, then
// the API token check. Each either replies itself or passes the request on.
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
common::http::Handler cors(common::http::Handler next);

class tokenAuthMiddleware {
 public:
  tokenAuthMiddleware(std::shared_ptr<auth::TokenChecker> checker, common::Logger logger)
      : checker_(std::move(checker)), logger_(std::move(logger)) {}

  // The token comes from the cookie "X-Box-Api-Token" when there is one,
  // else from the header of that name. Empty: 403. Checked after trimming:
  // valid passes, invalid 403, a failed check 500. "/health" is never checked.
  common::http::Handler wrap(common::http::Handler next) const;

 private:
  std::shared_ptr<auth::TokenChecker> checker_;
  common::Logger logger_;
};

}  // namespace stowd::web
