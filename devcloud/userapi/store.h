// In-memory records of the stand-in user API: boxes with their box tokens
// and the API tokens issued for each box. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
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

 private:
  struct Box {
    std::string token;
    std::set<std::string> apiTokens;
  };
  mutable std::mutex mu_;
  std::map<std::string, Box> boxes_;
};

}  // namespace devcloud::userapi
