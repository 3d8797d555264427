#include "devcloud/userapi/store.h"

namespace devcloud::userapi {

void Store::AddBox(const std::string& boxID, const std::string& boxToken) {
  std::lock_guard lk(mu_);
  boxes_[boxID].token = boxToken;
}

bool Store::AddAPIToken(const std::string& boxID, const std::string& apiToken) {
  std::lock_guard lk(mu_);
  auto it = boxes_.find(boxID);
  if (it == boxes_.end()) return false;
  it->second.apiTokens.insert(apiToken);
  return true;
}

Store::TokenCheck Store::CheckAPIToken(const std::string& boxID, const std::string& boxToken,
                                       const std::string& apiToken) const {
  std::lock_guard lk(mu_);
  auto it = boxes_.find(boxID);
  if (it == boxes_.end() || it->second.token.empty() || it->second.token != boxToken) return TokenCheck::BadBox;
  return it->second.apiTokens.contains(apiToken) ? TokenCheck::Valid : TokenCheck::UnknownToken;
}

}  // namespace devcloud::userapi
