#include "devcloud/userapi/service.h"

#include <nlohmann/json.hpp>

namespace devcloud::userapi {

using common::http::Exchange;
using json = nlohmann::json;

Service::Service(std::shared_ptr<Store> store, common::Logger logger)
    : store_(std::move(store)), logger_(std::move(logger)) {}

void Service::Register(common::http::Router& router) {
  router.Handle("HEAD /box/api/token", [this](Exchange& ex) { checkToken(ex); });
  router.Handle("GET /_test/userapi/stats", [this](Exchange& ex) { stats(ex); });
  router.Handle("PUT /_test/userapi/faults", [this](Exchange& ex) { setFaults(ex); });
  router.Handle("POST /_test/userapi/api-tokens", [this](Exchange& ex) { addAPIToken(ex); });
}

void Service::SetFaults(Faults faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

unsigned Service::applyFaults(const Exchange& ex) {
  Faults f;
  {
    std::lock_guard lk(mu_);
    f = faults_;
  }
  if (f.delay > common::Duration(0)) common::SleepFor(ex.ctx, f.delay);
  return f.status;
}

void Service::checkToken(Exchange& ex) {
  ++tokenChecks_;
  std::string boxID = ex.Header("X-Box-ID");
  unsigned status = applyFaults(ex);
  if (status == 0) {
    switch (store_->CheckAPIToken(boxID, ex.Header("X-Box-Token"), ex.Header("X-API-Token"))) {
      case Store::TokenCheck::Valid: status = 204; break;
      case Store::TokenCheck::BadBox: status = 401; break;
      case Store::TokenCheck::UnknownToken: status = 403; break;
    }
  }
  logger_.Info("token check", {{"box_id", boxID}, {"status", status}});
  ex.res.result(status);
}

void Service::stats(Exchange& ex) const {
  ex.res.set(common::http::bhttp::field::content_type, "application/json");
  ex.res.body() = json{{"token_checks", TokenChecks()}}.dump() + "\n";
}

void Service::setFaults(Exchange& ex) {
  json body = json::parse(ex.req.body(), nullptr, false);
  if (!body.is_object()) {
    common::http::WriteText(ex.res, 400, "expected a JSON object\n");
    return;
  }
  Faults f;
  f.status = body.value("status", 0u);
  f.delay = std::chrono::milliseconds(body.value("delay_ms", int64_t(0)));
  if (f.status != 0 && (f.status < 100 || f.status > 999)) {
    common::http::WriteText(ex.res, 400, "status out of range\n");
    return;
  }
  SetFaults(f);
  ex.res.result(204);
}

void Service::addAPIToken(Exchange& ex) {
  json body = json::parse(ex.req.body(), nullptr, false);
  if (!body.is_object() || !body.value("box_id", json()).is_string() || !body.value("api_token", json()).is_string()) {
    common::http::WriteText(ex.res, 400, "expected {\"box_id\":...,\"api_token\":...}\n");
    return;
  }
  if (!store_->AddAPIToken(body["box_id"], body["api_token"])) {
    common::http::WriteText(ex.res, 404, "unknown box\n");
    return;
  }
  ex.res.result(204);
}

}  // namespace devcloud::userapi
