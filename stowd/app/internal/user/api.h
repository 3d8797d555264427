// Client of the user API's token check: one HEAD request per question,
// 204 meaning the token is valid for this box.
#pragma once

#include <memory>
#include <string>

#include "common/http_client.h"
#include "stowd/app/internal/auth/token_checker.h"

namespace stowd::user {

class API final : public auth::TokenChecker {
 public:
  API(std::string userAPIAddr, std::string boxID, std::string boxToken, common::HttpClient client);

  // Any status but 204 is a plain "not valid"; only a failure to ask
  // (malformed address, no connection, time limit, cancellation) is an error.
  common::Result<bool> CheckToken(const common::Context& ctx, const std::string& token) override;

 private:
  std::string userAPIAddr_;  // used as a text prefix
  std::string boxID_;
  std::string boxToken_;
  common::HttpClient client_;
};

}  // namespace stowd::user
