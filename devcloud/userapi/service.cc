/*
 * Answers the HTTP API through which boxes register and customers sign up, sign in and check their
 * sessions. Register ties each route to a handler; the handler reads headers or a JSON body, lets
 * the Store decide, and turns the Store's result into a status code. Outside the /_test routes and
 * the OPTIONS answers, a handler first looks up the fault set for its route, which can delay the
 * request or answer it before the Store is asked. The faults are shared by all requests and
 * guarded by mu_.
 */
#include "devcloud/userapi/service.h"

#include <nlohmann/json.hpp>

#include "common/uuid.h"

namespace devcloud::userapi {

using common::http::Exchange;
using json = nlohmann::json;

Service::Service(std::shared_ptr<Store> store, common::Logger logger)
    : store_(std::move(store)), logger_(std::move(logger)) {}

// The handlers capture this, so the service must outlive the router. The route texts double as
// keys of the route faults: each handler repeats its own text when it looks for a fault, so
// renaming a route here means changing it there too.
void Service::Register(common::http::Router& router) {
  router.Handle("HEAD /box/api/token", [this](Exchange& ex) { checkToken(ex); });
  router.Handle("POST /box", [this](Exchange& ex) { registerBox(ex); });
  router.Handle("GET /box/token", [this](Exchange& ex) { boxToken(ex); });
  router.Handle("POST /box/customer", [this](Exchange& ex) { signUp(ex); });
  router.Handle("DELETE /box/customer", [this](Exchange& ex) { deleteCustomer(ex); });
  router.Handle("POST /box/customer/otat", [this](Exchange& ex) { oneTimeToken(ex); });
  router.Handle("POST /customer/sign-in", [this](Exchange& ex) { customerSignIn(ex); });
  // A page from another origin that posts JSON makes the browser ask first with OPTIONS, because
  // that content type is not among those allowed without asking. Without this answer the browser
  // would not send the POST.
  router.Handle("OPTIONS /customer/sign-in", [](Exchange& ex) {
    ex.res.set("Access-Control-Allow-Origin", "*");
    ex.res.set("Access-Control-Allow-Methods", "POST");
    ex.res.set("Access-Control-Allow-Headers", "Content-Type");
    ex.res.result(204);
  });
  router.Handle("POST /customer/otat/exchange", [this](Exchange& ex) { exchangeOneTimeToken(ex); });
  // The token travels in a custom header, which also makes the browser ask first; the header must
  // be named here or the real request is blocked.
  router.Handle("OPTIONS /customer/otat/exchange", [](Exchange& ex) {
    ex.res.set("Access-Control-Allow-Origin", "*");
    ex.res.set("Access-Control-Allow-Methods", "POST");
    ex.res.set("Access-Control-Allow-Headers", "X-One-Time-Auth-Token");
    ex.res.result(204);
  });
  router.Handle("POST /customer/password/exchange", [this](Exchange& ex) { exchangePassword(ex); });
  router.Handle("OPTIONS /customer/password/exchange", [](Exchange& ex) {
    ex.res.set("Access-Control-Allow-Origin", "*");
    ex.res.set("Access-Control-Allow-Methods", "POST");
    ex.res.set("Access-Control-Allow-Headers", "Content-Type");
    ex.res.result(204);
  });
  router.Handle("GET /customer/session", [this](Exchange& ex) { checkSession(ex); });
  router.Handle("OPTIONS /customer/session", [](Exchange& ex) {
    ex.res.set("Access-Control-Allow-Origin", "*");
    ex.res.set("Access-Control-Allow-Methods", "GET");
    ex.res.set("Access-Control-Allow-Headers", "X-Box-ID, X-Box-Api-Token");
    ex.res.result(204);
  });
  // The /_test routes look up no faults, so a fault that breaks the whole API can still be lifted
  // through them.
  router.Handle("GET /_test/userapi/stats", [this](Exchange& ex) { stats(ex); });
  router.Handle("PUT /_test/userapi/faults", [this](Exchange& ex) { setFaults(ex); });
  router.Handle("POST /_test/userapi/api-tokens", [this](Exchange& ex) { addAPIToken(ex); });
}

// Sets the default for routes without an entry of their own. Entries made by SetRouteFaults stay
// and go on taking precedence.
void Service::SetFaults(Faults faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

// A fault with neither status nor delay removes the entry, and the route falls back to the
// default. So a route cannot be exempted from a default fault by giving it zeros.
void Service::SetRouteFaults(const std::string& route, Faults faults) {
  std::lock_guard lk(mu_);
  if (faults.status == 0 && faults.delay == common::Duration(0))
    routeFaults_.erase(route);
  else
    routeFaults_[route] = faults;
}

// Waits out the delay and returns the status to answer with, 0 for none. A route's entry replaces
// the default as a whole: with a default of status 503 and an entry of only 200 ms delay, the
// route waits 200 ms and then works normally.
unsigned Service::applyFaults(const Exchange& ex, const std::string& route) {
  Faults f;
  {
    // The fault is copied out so that the lock is released before the sleep; otherwise one delayed
    // request would hold up all others that look for a fault.
    std::lock_guard lk(mu_);
    auto it = routeFaults_.find(route);
    f = it != routeFaults_.end() ? it->second : faults_;
  }
  if (f.delay > common::Duration(0)) common::SleepFor(ex.ctx, f.delay);
  return f.status;
}

// True means the response is complete and the caller must return at once. A fault that is only a
// delay gives false after the wait, and the handler carries on.
bool Service::answeredByFault(Exchange& ex, const std::string& route) {
  unsigned status = applyFaults(ex, route);
  if (status == 0) return false;
  ex.res.result(status);
  return true;
}

void Service::checkToken(Exchange& ex) {
  // Counted before any fault applies, so the statistics include checks that are still delayed or
  // that end with a fault's status.
  ++tokenChecks_;
  std::string boxID = ex.Header("X-Box-ID");
  // Calls applyFaults directly instead of answeredByFault, so that a check answered by a fault
  // still reaches the log line below with its status.
  unsigned status = applyFaults(ex, "HEAD /box/api/token");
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

// Lets a signed-in browser tell a box that is gone for good (unknown, or its
// customer deleted when the desktop program closed) from one that is only
// offline: 204 while the session stands, 404 for an unknown box, 401 for a
// revoked token.
void Service::checkSession(Exchange& ex) {
  // Set ahead of the fault check, so that a page from another origin can read the status of a
  // faulted answer too.
  ex.res.set("Access-Control-Allow-Origin", "*");
  // The answer changes when a token is revoked; a cached 204 would keep a dead session looking
  // alive.
  ex.res.set(boost::beast::http::field::cache_control, "no-store");
  if (answeredByFault(ex, "GET /customer/session")) return;
  switch (store_->CheckSession(ex.Header("X-Box-ID"), ex.Header("X-Box-Api-Token"))) {
    case Store::SessionCheck::Valid: ex.res.result(204); break;
    case Store::SessionCheck::UnknownBox: common::http::WriteText(ex.res, 404, "unknown box\n"); break;
    case Store::SessionCheck::Revoked: common::http::WriteText(ex.res, 401, "session revoked\n"); break;
  }
}

void Service::stats(Exchange& ex) const {
  ex.res.set(boost::beast::http::field::content_type, "application/json");
  ex.res.body() = json{{"token_checks", TokenChecks()}}.dump() + "\n";
}

// For example, {"route":"POST /box","status":503,"delay_ms":200} makes box registration answer 503
// after 200 ms. Without a route the values become the default.
void Service::setFaults(Exchange& ex) {
  // With exceptions turned off, a malformed or empty body yields a discarded value, which is not
  // an object and so ends in the 400 below.
  json body = json::parse(ex.req.body(), nullptr, false);
  if (!body.is_object()) {
    common::http::WriteText(ex.res, 400, "expected a JSON object\n");
    return;
  }
  Faults f;
  f.status = body.value("status", 0u);
  f.delay = std::chrono::milliseconds(body.value("delay_ms", int64_t(0)));
  // 0 stands for no status fault; anything else must have three digits.
  if (f.status != 0 && (f.status < 100 || f.status > 999)) {
    common::http::WriteText(ex.res, 400, "status out of range\n");
    return;
  }
  if (body.contains("route")) {
    if (!body["route"].is_string()) {
      common::http::WriteText(ex.res, 400, "route must be a text\n");
      return;
    }
    // A body with nothing but a route gives a zero fault, which removes that route's entry.
    SetRouteFaults(body["route"], f);
  } else {
    SetFaults(f);
    // Taken only after SetFaults has returned, since that function locks mu_ itself.
    std::lock_guard lk(mu_);
    // An empty object {} resets everything. {"status":0} resets only the default and leaves the
    // route entries in place.
    if (body.empty()) routeFaults_.clear();
  }
  ex.res.result(204);
}

void Service::addAPIToken(Exchange& ex) {
  json body = json::parse(ex.req.body(), nullptr, false);
  // A missing key yields the null default, which is not a string, so missing and wrongly typed
  // fields both end in 400 before the values are converted below.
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

namespace devcloud::userapi {

namespace {

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase digits are refused.
bool isDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 401 for a bad box, 404 for an unknown customer; true when handled.
bool writeCustomerFailure(Exchange& ex, Store::CustomerResult r) {
  switch (r) {
    // Nothing is written on success: each caller sets its own success status, 201 or 204.
    case Store::CustomerResult::Done: return false;
    case Store::CustomerResult::BadBox: common::http::WriteText(ex.res, 401, "unknown box or wrong box token\n"); break;
    case Store::CustomerResult::Exists: common::http::WriteText(ex.res, 409, "user already exists\n"); break;
    case Store::CustomerResult::Unknown: common::http::WriteText(ex.res, 404, "no such customer\n"); break;
  }
  return true;
}

}  // namespace

void Service::registerBox(Exchange& ex) {
  if (answeredByFault(ex, "POST /box")) return;
  std::string boxID = ex.Header("X-Box-ID");
  if (!common::IsUUID(boxID)) {
    common::http::WriteText(ex.res, 400, "X-Box-ID must be a UUID\n");
    return;
  }
  // Registering is not repeatable: when the Store refuses the id, the box gets 409 and no new
  // registration is logged.
  if (!store_->RegisterBox(boxID)) {
    common::http::WriteText(ex.res, 409, "box already registered\n");
    return;
  }
  logger_.Info("box registered", {{"box_id", boxID}});
  ex.res.result(201);
}

void Service::boxToken(Exchange& ex) {
  if (answeredByFault(ex, "GET /box/token")) return;
  auto token = store_->BoxToken(ex.Header("X-Box-ID"));
  if (!token) {
    common::http::WriteText(ex.res, 404, "unknown box\n");
    return;
  }
  // The token goes back in a header, which allows a 204 without a body.
  ex.res.set("X-Box-Token", *token);
  ex.res.result(204);
}

void Service::signUp(Exchange& ex) {
  if (answeredByFault(ex, "POST /box/customer")) return;
  json body = json::parse(ex.req.body(), nullptr, false);
  // The order matters: the type tests must pass before the username is converted to a string, as
  // converting another JSON type throws. An empty username is refused here, before the Store is
  // asked.
  if (!body.is_object() || !body.value("username", json()).is_string() || !body.value("password", json()).is_string() ||
      body["username"].get<std::string>().empty() || !isDigest(body["password"])) {
    common::http::WriteText(ex.res, 400, "expected {\"username\":...,\"password\":<lowercase hex SHA-256>}\n");
    return;
  }
  std::string username = body["username"];
  auto r = store_->AddCustomer(ex.Header("X-Box-ID"), ex.Header("X-Box-Token"), username, body["password"]);
  if (writeCustomerFailure(ex, r)) return;
  logger_.Info("customer signed up", {{"box_id", ex.Header("X-Box-ID")}, {"username", username}});
  ex.res.result(201);
}

void Service::oneTimeToken(Exchange& ex) {
  if (answeredByFault(ex, "POST /box/customer/otat")) return;
  std::string token;
  auto r = store_->IssueOneTimeToken(ex.Header("X-Box-ID"), ex.Header("X-Box-Token"), ex.Header("X-Customer-Username"),
                                     &token, Store::Clock::now());
  // The token is used only past this point, when the Store has reported Done.
  if (writeCustomerFailure(ex, r)) return;
  ex.res.set("X-One-Time-Auth-Token", token);
  ex.res.result(201);
}

void Service::deleteCustomer(Exchange& ex) {
  if (answeredByFault(ex, "DELETE /box/customer")) return;
  std::string username = ex.Header("X-Customer-Username");
  // The username comes from a header and no body is read. The log line and the 204 follow only
  // when the Store reports Done.
  auto r = store_->DeleteCustomer(ex.Header("X-Box-ID"), ex.Header("X-Box-Token"), username);
  if (writeCustomerFailure(ex, r)) return;
  logger_.Info("customer deleted", {{"box_id", ex.Header("X-Box-ID")}, {"username", username}});
  ex.res.result(204);
}

// Accepts two kinds of body. If both a one-time token and a password are given, the token alone is
// tried, with no second attempt by password. A one_time_token that is not a string is passed over,
// and the username and password are looked at instead.
void Service::customerSignIn(Exchange& ex) {
  ex.res.set("Access-Control-Allow-Origin", "*");
  if (answeredByFault(ex, "POST /customer/sign-in")) return;
  json body = json::parse(ex.req.body(), nullptr, false);
  std::optional<Store::SignIn> in;
  if (body.is_object() && body.value("one_time_token", json()).is_string()) {
    in = store_->SignInWithOneTimeToken(body["one_time_token"], Store::Clock::now());
  } else if (body.is_object() && body.value("username", json()).is_string() &&
             body.value("password", json()).is_string()) {
    in = store_->SignInWithPassword(body["username"], body["password"]);
  } else {
    common::http::WriteText(ex.res, 400, "expected {\"one_time_token\":...} or {\"username\":...,\"password\":...}\n");
    return;
  }
  // Both ways of signing in share this refusal, so the answer does not tell which part was wrong.
  if (!in) {
    common::http::WriteText(ex.res, 401, "sign-in refused\n");
    return;
  }
  logger_.Info("customer signed in", {{"box_id", in->boxID}, {"username", in->username}});
  ex.res.set(boost::beast::http::field::content_type, "application/json");
  ex.res.body() = json{{"box_id", in->boxID}, {"username", in->username}, {"api_token", in->apiToken}}.dump() + "\n";
}

void Service::exchangeOneTimeToken(Exchange& ex) {
  ex.res.set("Access-Control-Allow-Origin", "*");
  if (answeredByFault(ex, "POST /customer/otat/exchange")) return;
  // The token comes in a header, so there is no body to check; a refused token becomes a 401 in
  // writeSession.
  writeSession(ex, store_->SignInWithOneTimeToken(ex.Header("X-One-Time-Auth-Token"), Store::Clock::now()));
}

void Service::exchangePassword(Exchange& ex) {
  ex.res.set("Access-Control-Allow-Origin", "*");
  if (answeredByFault(ex, "POST /customer/password/exchange")) return;
  json body = json::parse(ex.req.body(), nullptr, false);
  // Only the types are checked. Unlike signUp, a password that is not a digest is passed to the
  // Store as it is.
  if (!body.is_object() || !body.value("username", json()).is_string() || !body.value("password", json()).is_string()) {
    common::http::WriteText(ex.res, 400, "expected {\"username\":...,\"password\":<lowercase hex SHA-256>}\n");
    return;
  }
  writeSession(ex, store_->SignInWithPassword(body["username"], body["password"]));
}

// Common end of the two exchange routes. It sets no cross-origin header, so callers must have done
// that already, or a page from another origin could not read the result.
void Service::writeSession(Exchange& ex, const std::optional<Store::SignIn>& in) {
  if (!in) {
    common::http::WriteText(ex.res, 401, "sign-in refused\n");
    return;
  }
  logger_.Info("customer signed in", {{"box_id", in->boxID}, {"username", in->username}});
  ex.res.set(boost::beast::http::field::content_type, "application/json");
  // Unlike the answer of customerSignIn, this one carries box_url. The field is present even when
  // no boxURL_ function is set; it is then an empty string.
  ex.res.body() =
      json{{"api_token", in->apiToken}, {"box_id", in->boxID}, {"box_url", boxURL_ ? boxURL_(in->boxID) : ""}}.dump() +
      "\n";
}

}  // namespace devcloud::userapi
