// The stand-in user API's HTTP side.
//
//   HEAD /box/api/token               X-Box-ID, X-Box-Token, X-API-Token:
//                                     204 valid, 401 bad box, 403 unknown token
//   GET  /_test/userapi/stats         {"token_checks":N}
//   PUT  /_test/userapi/faults        {"status":S,"delay_ms":D}: every user API
//                                     answer waits D ms and, if S is not 0, is S;
//                                     {} clears the faults
//   POST /_test/userapi/api-tokens    {"box_id":...,"api_token":...}: 204, or
//                                     404 for an unknown box
//
// The /_test routes let tests steer and observe the stand-in.
#pragma once

#include <atomic>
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

  struct Faults {
    unsigned status = 0;  // 0: answer normally
    common::Duration delay{0};
  };
  void SetFaults(Faults faults);
  uint64_t TokenChecks() const { return tokenChecks_.load(); }

 private:
  void checkToken(common::http::Exchange& ex);
  void stats(common::http::Exchange& ex) const;
  void setFaults(common::http::Exchange& ex);
  void addAPIToken(common::http::Exchange& ex);
  // Applies the injected delay; the injected status, or 0.
  unsigned applyFaults(const common::http::Exchange& ex);

  std::shared_ptr<Store> store_;
  common::Logger logger_;
  std::atomic<uint64_t> tokenChecks_{0};
  std::mutex mu_;
  Faults faults_;
};

}  // namespace devcloud::userapi
