/*
 * Keeps boxes, customers and one-time tokens in three maps behind one mutex, which each public
 * method holds for its whole run. A box must be present with a non-empty token before a customer
 * can be added under it. Either sign-in path ends in issueAPIToken, which records the new API
 * token with both the box and the customer. CheckAPIToken and CheckSession then read the box's
 * set, while DeleteCustomer uses the customer's set to know what to revoke.
 */
#include "devcloud/userapi/store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/base64.h"

namespace devcloud::userapi {

void Store::AddBox(const std::string& boxID, const std::string& boxToken) {
  std::lock_guard lk(mu_);
  // A known box keeps its API tokens; only its box token is replaced.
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
  // A box whose stored token is empty matches nothing, not even an empty boxToken.
  if (it == boxes_.end() || it->second.token.empty() || it->second.token != boxToken) return TokenCheck::BadBox;
  return it->second.apiTokens.contains(apiToken) ? TokenCheck::Valid : TokenCheck::UnknownToken;
}

Store::SessionCheck Store::CheckSession(const std::string& boxID, const std::string& apiToken) const {
  std::lock_guard lk(mu_);
  auto it = boxes_.find(boxID);
  if (it == boxes_.end()) return SessionCheck::UnknownBox;
  // An empty token counts as Revoked even if AddAPIToken once stored one.
  return !apiToken.empty() && it->second.apiTokens.contains(apiToken) ? SessionCheck::Valid : SessionCheck::Revoked;
}

}  // namespace devcloud::userapi

namespace devcloud::userapi {

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High four bits first, so byte 0x3a becomes "3a" and n bytes give 2n characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string RandomBase64(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n));
  // 24 bytes encode to 32 characters with no padding; 16 bytes encode to 24, of which two are "="
  // and 22 remain.
  std::string out = common::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Takes no lock itself: callers already hold mu_, and std::mutex can't be locked twice by one
// thread.
bool Store::boxAuthentic(const std::string& boxID, const std::string& boxToken) const {
  auto it = boxes_.find(boxID);
  return it != boxes_.end() && !it->second.token.empty() && it->second.token == boxToken;
}

bool Store::RegisterBox(const std::string& boxID) {
  std::lock_guard lk(mu_);
  if (boxes_.contains(boxID)) return false;
  boxes_[boxID].token = RandomHex(16);
  return true;
}

std::optional<std::string> Store::BoxToken(const std::string& boxID) const {
  std::lock_guard lk(mu_);
  auto it = boxes_.find(boxID);
  if (it == boxes_.end()) return std::nullopt;
  return it->second.token;
}

Store::CustomerResult Store::AddCustomer(const std::string& boxID, const std::string& boxToken,
                                         const std::string& username, const std::string& passwordDigest) {
  std::lock_guard lk(mu_);
  if (!boxAuthentic(boxID, boxToken)) return CustomerResult::BadBox;
  // Usernames are unique across all boxes, so a name taken through another box also gives Exists.
  if (customers_.contains(username)) return CustomerResult::Exists;
  customers_[username] = Customer{boxID, passwordDigest, {}};
  return CustomerResult::Done;
}

Store::CustomerResult Store::DeleteCustomer(const std::string& boxID, const std::string& boxToken,
                                            const std::string& username) {
  std::lock_guard lk(mu_);
  if (!boxAuthentic(boxID, boxToken)) return CustomerResult::BadBox;
  auto it = customers_.find(username);
  // Another box's customer gets the same answer as a missing one.
  if (it == customers_.end() || it->second.boxID != boxID) return CustomerResult::Unknown;
  auto& box = boxes_[boxID];
  for (const auto& t : it->second.apiTokens) box.apiTokens.erase(t);
  // Pending one-time tokens refer to the customer by name only; left behind, they would sign in
  // whoever next took that username.
  std::erase_if(oneTimeTokens_, [&](const auto& kv) { return kv.second.username == username; });
  customers_.erase(it);
  return CustomerResult::Done;
}

Store::CustomerResult Store::IssueOneTimeToken(const std::string& boxID, const std::string& boxToken,
                                               const std::string& username, std::string* token, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!boxAuthentic(boxID, boxToken)) return CustomerResult::BadBox;
  auto it = customers_.find(username);
  if (it == customers_.end() || it->second.boxID != boxID) return CustomerResult::Unknown;
  // Tokens that are never spent are dropped here, at the next issue for any customer. One issued
  // at second 0 expires at 240 and is already gone when now is exactly 240.
  std::erase_if(oneTimeTokens_, [&](const auto& kv) { return kv.second.expires <= now; });
  *token = RandomBase64(24);
  oneTimeTokens_[*token] = OneTimeToken{username, now + kOneTimeTokenLifetime};
  return CustomerResult::Done;
}

// Call with mu_ held. Tokens added through AddAPIToken are in the box's set only, so deleting a
// customer leaves them valid.
Store::SignIn Store::issueAPIToken(const std::string& username, Customer& customer) {
  std::string apiToken = RandomHex(24);
  customer.apiTokens.insert(apiToken);
  boxes_[customer.boxID].apiTokens.insert(apiToken);
  return SignIn{customer.boxID, username, apiToken};
}

std::optional<Store::SignIn> Store::SignInWithOneTimeToken(const std::string& token, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = oneTimeTokens_.find(token);
  if (it == oneTimeTokens_.end()) return std::nullopt;
  // Copied first, because the erase below invalidates the iterator.
  OneTimeToken ott = it->second;
  oneTimeTokens_.erase(it);  // single use, also when expired
  if (ott.expires <= now) return std::nullopt;
  auto c = customers_.find(ott.username);
  if (c == customers_.end()) return std::nullopt;
  return issueAPIToken(ott.username, c->second);
}

std::optional<Store::SignIn> Store::SignInWithPassword(const std::string& username, const std::string& passwordDigest) {
  std::lock_guard lk(mu_);
  auto c = customers_.find(username);
  if (c == customers_.end() || passwordDigest.empty()) return std::nullopt;
  // Constant-time comparison: the digest is a credential.
  if (c->second.passwordDigest.size() != passwordDigest.size() ||
      CRYPTO_memcmp(c->second.passwordDigest.data(), passwordDigest.data(), passwordDigest.size()) != 0)
    return std::nullopt;
  return issueAPIToken(username, c->second);
}

}  // namespace devcloud::userapi
