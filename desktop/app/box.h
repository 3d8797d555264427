// The box and temporary-user credentials made by Client::Init.
#pragma once

#include <string>

namespace desktop::app {

// Kept in memory only and passed by value. BoxID and BoxToken identify this
// box to the user API and go to the storage server; UserPassword is shown to
// the user and sent only as its digest; DiskPassword is never sent to the
// user API.
struct Session {
  std::string BoxID;
  std::string BoxToken;
  std::string UserLogin;
  std::string UserPassword;
  std::string DiskPassword;
};

}  // namespace desktop::app
