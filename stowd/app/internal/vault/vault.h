// The disk password vault: lets a client prove that it holds a disk's
// password without sending it. Challenge issues a random nonce under a
// one-time session; the client answers with HMAC-SHA-256 keyed by the nonce
// text over the password, and Unlock compares in constant time. A session is
// used up by the first answer that reaches the comparison, so of two answers
// for one session at most one succeeds.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"

namespace stowd::vault {

class Service {
 public:
  // Open sessions kept at most: a box has a few clients, each of which needs
  // one session at a time.
  static constexpr size_t kMaxOpenSessions = 4096;

  struct Deps {
    common::Duration sessionTimeout;      // how long a challenge can be answered
    common::Duration sessionCheckPeriod;  // the session sweeper's period
    std::shared_ptr<const path::Path> path;
    std::shared_ptr<const password::Service> passwordService;
    common::Logger logger;
    size_t maxOpenSessions = kMaxOpenSessions;
  };
  explicit Service(Deps d);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // (nonce, session), both fresh random UUID texts. With maxOpenSessions
  // open, the oldest is dropped first, as a sweep would drop it: its answer
  // then gets ErrNotFound.
  std::pair<std::string, std::string> Challenge();

  // response: standard base64 of the 32-byte HMAC. ErrBadRequest (response
  // not base64, path refused), ErrInternal (no disk for the path, HMAC
  // failure), ErrNotFound (session unknown or used up), ErrUnauthorized.
  common::Error Unlock(const std::string& folderPath, const std::string& response, const std::string& session);

  // Whether the disk that the client path lies on has a non-empty password.
  // ErrBadRequest or ErrInternal.
  common::Result<bool> PasswordRequired(const std::string& folderPath) const;

  // Sweeps expired sessions every check period until stop fires.
  void PeriodicCleanExpiredSessions(const common::Context& stop);

 private:
  struct nonceRecord {
    std::string value;
    common::Clock::time_point created;
    std::list<std::string>::iterator age;  // its place in order_
  };
  // One sweep: drops every session created before now - sessionTimeout.
  void cleanExpiredSessions(common::Clock::time_point now);

  std::map<std::string, nonceRecord> nonce_;
  std::list<std::string> order_;  // the open sessions, oldest first
  size_t maxOpenSessions_;
  std::mutex mu_;
  common::Duration sessionTimeout_;
  common::Duration sessionCheckPeriod_;
  std::shared_ptr<const path::Path> path_;
  std::shared_ptr<const password::Service> passwordService_;
  common::Logger logger_;
};

}  // namespace stowd::vault
