// In-memory records of the stand-in user API: boxes with their box tokens,
// the customers signed up through each box, their one-time sign-in tokens
// and the API tokens issued for each box. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace devcloud::userapi {

class Store {
 public:
  // Adds a box, or gives a known box a new token.
  void AddBox(const std::string& boxID, const std::string& boxToken);
  // False when the box is unknown.
  bool AddAPIToken(const std::string& boxID, const std::string& apiToken);

  enum class TokenCheck {
    Valid,         // the box token matches and the API token belongs to the box
    BadBox,        // unknown box or wrong box token
    UnknownToken,  // the box is fine, the API token is not one of its tokens
  };
  TokenCheck CheckAPIToken(const std::string& boxID, const std::string& boxToken, const std::string& apiToken) const;

  enum class SessionCheck {
    Valid,       // the API token still belongs to the box
    UnknownBox,  // no such box
    Revoked,     // the box is known, the token is not (its customer was deleted)
  };
  // What the browser holding a session may ask: whether its box and token
  // still stand (no box token needed).
  SessionCheck CheckSession(const std::string& boxID, const std::string& apiToken) const;

  // The desktop program's side. A new box gets a random box token at once;
  // false when the box id is taken.
  bool RegisterBox(const std::string& boxID);
  // The box's token; nullopt for an unknown box.
  std::optional<std::string> BoxToken(const std::string& boxID) const;

  enum class CustomerResult { Done, BadBox, Exists, Unknown };
  // passwordDigest: lowercase hexadecimal SHA-256 of the password.
  CustomerResult AddCustomer(const std::string& boxID, const std::string& boxToken, const std::string& username,
                             const std::string& passwordDigest);
  // Deletes the customer of this box and revokes its API tokens.
  CustomerResult DeleteCustomer(const std::string& boxID, const std::string& boxToken, const std::string& username);

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOneTimeTokenLifetime{240};
  // A fresh single-use token for the customer of this box, valid for
  // kOneTimeTokenLifetime; set on success.
  CustomerResult IssueOneTimeToken(const std::string& boxID, const std::string& boxToken, const std::string& username,
                                   std::string* token, Clock::time_point now);

  // What a signed-in customer holds: an API token that the token check
  // accepts for its box.
  struct SignIn {
    std::string boxID, username, apiToken;
  };
  // Spends a one-time token; nullopt when unknown, spent or expired.
  std::optional<SignIn> SignInWithOneTimeToken(const std::string& token, Clock::time_point now);
  // nullopt when the username is unknown or the digest is wrong.
  std::optional<SignIn> SignInWithPassword(const std::string& username, const std::string& passwordDigest);

 private:
  struct Box {
    std::string token;
    std::set<std::string> apiTokens;
  };
  struct Customer {
    std::string boxID;
    std::string passwordDigest;
    std::set<std::string> apiTokens;
  };
  struct OneTimeToken {
    std::string username;
    Clock::time_point expires;
  };
  // Under mu_: true when the box exists and boxToken is its token.
  bool boxAuthentic(const std::string& boxID, const std::string& boxToken) const;
  // Under mu_.
  SignIn issueAPIToken(const std::string& username, Customer& customer);

  mutable std::mutex mu_;
  std::map<std::string, Box> boxes_;
  std::map<std::string, Customer> customers_;  // by username, across boxes
  std::map<std::string, OneTimeToken> oneTimeTokens_;
};

// Random text of n bytes' worth: lowercase hexadecimal, or standard base64
// without padding (which carries "+" and "/", as real tokens may).
std::string RandomHex(size_t n);
std::string RandomBase64(size_t n);

}  // namespace devcloud::userapi
