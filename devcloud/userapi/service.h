// The stand-in user API's HTTP side.
//
//   HEAD /box/api/token               X-Box-ID, X-Box-Token, X-API-Token:
//                                     204 valid, 401 bad box, 403 unknown token
//
// The desktop program's side (box requests carry X-Box-ID, customer requests
// also X-Box-Token; 401 for an unknown box or a wrong box token):
//   POST   /box                       201; 400 without a UUID box id; 409 known box
//   GET    /box/token                 204 with X-Box-Token; 404 unknown box
//   POST   /box/customer              {"username":...,"password":<SHA-256 hex>}:
//                                     201; 400 malformed; 409 username taken
//   POST   /box/customer/otat         X-Customer-Username: 201 with
//                                     X-One-Time-Auth-Token (single use, 240 s);
//                                     404 no such customer of this box
//   DELETE /box/customer              X-Customer-Username: 204 (its API tokens
//                                     are revoked); 404 no such customer
//
// The customer UI's side (CORS open to any origin):
//   POST /customer/sign-in            {"one_time_token":...} or
//                                     {"username":...,"password":<SHA-256 hex>}:
//                                     200 {"box_id","username","api_token"}; 401
//   POST /customer/otat/exchange      X-One-Time-Auth-Token, no body (what the
//                                     customer UI sends): 200 {"api_token",
//                                     "box_id","box_url"}; 401 unknown, spent
//                                     or expired token
//   POST /customer/password/exchange  {"username":...,"password":<SHA-256 hex>}
//                                     (the customer UI hashes what the user
//                                     typed, as the desktop did at sign-up):
//                                     200 as the exchange above; 400
//                                     malformed; 401 wrong login or password
//
// Test routes:
//   GET  /_test/userapi/stats         {"token_checks":N}
//   PUT  /_test/userapi/faults        {"status":S,"delay_ms":D}: every user API
//                                     answer waits D ms and, if S is not 0, is S;
//                                     with "route":"METHOD /path" only that
//                                     route's answers (a faulted answer carries
//                                     no headers and changes no record);
//                                     {} clears the faults
//   POST /_test/userapi/api-tokens    {"box_id":...,"api_token":...}: 204, or
//                                     404 for an unknown box
//
// The /_test routes let tests steer and observe the stand-in.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/http_server.h"
#include "common/log.h"
#include "devcloud/userapi/store.h"

namespace devcloud::userapi {

class Service {
 public:
  Service(std::shared_ptr<Store> store, common::Logger logger);

  void Register(common::http::Router& router);

  // The box's HTTP API as the browser reaches it (through the tunnel
  // server), handed out by the one-time token exchange. Set before serving.
  void SetBoxURL(std::function<std::string(const std::string& boxID)> boxURL) { boxURL_ = std::move(boxURL); }

  struct Faults {
    unsigned status = 0;  // 0: answer normally
    common::Duration delay{0};
  };
  void SetFaults(Faults faults);
  // Faults of one route ("POST /box"); both zero clears them.
  void SetRouteFaults(const std::string& route, Faults faults);
  uint64_t TokenChecks() const { return tokenChecks_.load(); }

 private:
  void checkToken(common::http::Exchange& ex);
  void checkSession(common::http::Exchange& ex);
  void stats(common::http::Exchange& ex) const;
  void setFaults(common::http::Exchange& ex);
  void addAPIToken(common::http::Exchange& ex);
  void registerBox(common::http::Exchange& ex);
  void boxToken(common::http::Exchange& ex);
  void signUp(common::http::Exchange& ex);
  void oneTimeToken(common::http::Exchange& ex);
  void deleteCustomer(common::http::Exchange& ex);
  void customerSignIn(common::http::Exchange& ex);
  void exchangeOneTimeToken(common::http::Exchange& ex);
  void exchangePassword(common::http::Exchange& ex);
  // The session a customer UI keeps: {"api_token","box_id","box_url"}; 401
  // when the sign-in was refused.
  void writeSession(common::http::Exchange& ex, const std::optional<Store::SignIn>& in);
  // Applies the injected delay; the injected status, or 0.
  unsigned applyFaults(const common::http::Exchange& ex, const std::string& route = "");
  // Answers with the injected status, if any, and then returns true.
  bool answeredByFault(common::http::Exchange& ex, const std::string& route);

  std::shared_ptr<Store> store_;
  std::function<std::string(const std::string&)> boxURL_;
  common::Logger logger_;
  std::atomic<uint64_t> tokenChecks_{0};
  std::mutex mu_;
  Faults faults_;
  std::map<std::string, Faults> routeFaults_;
};

}  // namespace devcloud::userapi
