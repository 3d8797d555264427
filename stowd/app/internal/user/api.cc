/*
 * Asks the user API about a token, authenticating as the box through headers and reading the
 * answer from the status code alone.
 */
#include "stowd/app/internal/user/api.h"

namespace stowd::user {

API::API(std::string userAPIAddr, std::string boxID, std::string boxToken, common::HttpClient client)
    : userAPIAddr_(std::move(userAPIAddr)), boxID_(std::move(boxID)), boxToken_(std::move(boxToken)), client_(client) {}

common::Result<bool> API::CheckToken(const common::Context& ctx, const std::string& token) {
  common::HttpRequest req;
  req.method = "HEAD";
  // Plain concatenation: a userAPIAddr ending in "/" gives "//box/api/token".
  req.url = userAPIAddr_ + "/box/api/token";
  if (auto err = common::ValidateURL(req.url))
    return common::Fail(common::Error::Wrap("failed to create request: %w", err));
  req.headers = {{"X-Box-Token", boxToken_}, {"X-Box-ID", boxID_}, {"X-API-Token", token}};
  auto resp = client_.Do(ctx, req);
  if (!resp) return common::Fail(common::Error::Wrap("failed to do request: %w", resp.error()));
  return resp->status == 204;
}

}  // namespace stowd::user
