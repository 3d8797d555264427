/*
 * Exposes the vault's password check over HTTP. One route hands out a nonce and a session string,
 * another passes a client's response and session to the vault to unlock a folder, and a third
 * tells whether a folder needs a password. The folder comes from the base64 x-folder-path header,
 * and the handler keeps no state besides the vault.
 */
#include "stowd/app/internal/transport/web/password_auth_handler.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

using common::http::Exchange;
using common::http::Response;

namespace {

struct unlockRequest {
  std::string Response;
  std::string Session;
};

// One JSON object; other keys ignored, missing keys empty. nullopt when the
// body is not such an object.
std::optional<unlockRequest> parseUnlockRequest(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value that the next line
  // refuses.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  unlockRequest r;
  // Each key is paired with a pointer to its field, so the assignment writes into r. For example
  // {"response":"ab","session":null} gives "ab" and an empty Session, while a number under either
  // key refuses the whole body.
  for (auto [key, field] : {std::pair{"response", &r.Response}, std::pair{"session", &r.Session}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

struct passwordAuthHandler {
  std::shared_ptr<vault::Service> service;

  void challenge(Exchange& ex) const {
    auto [nonce, session] = service->Challenge();
    writeJSON(ex.res, 200, {{"nonce", nonce}, {"session", session}});
  }

  void unlock(Exchange& ex) const {
    auto p = decodeBase64Header(ex, "x-folder-path");
    if (!p) return writeError(ex.res, errs::ErrBadRequest);
    auto req = parseUnlockRequest(ex.req.body());
    if (!req) return writeError(ex.res, errs::ErrBadRequest);
    // Empty strings from missing keys are passed on, so judging them is left to the vault.
    if (auto err = service->Unlock(*p, req->Response, req->Session)) return writeError(ex.res, err);
    ex.res.result(204);
  }

  void required(Exchange& ex) const {
    auto p = decodeBase64Header(ex, "x-folder-path");
    if (!p) return writeError(ex.res, errs::ErrBadRequest);
    auto req = service->PasswordRequired(*p);
    // A false result here means the lookup failed, not that no password is needed; that answer is
    // the value inside. The client reads it from the status alone: 200 for needed, 204 for not
    // needed.
    if (!req) return writeError(ex.res, req.error());
    ex.res.result(*req ? 200 : 204);
  }
};

}  // namespace

void initPasswordAuthHandler(common::http::Router& router, std::shared_ptr<vault::Service> service) {
  auto h = std::make_shared<passwordAuthHandler>(passwordAuthHandler{std::move(service)});
  router.Handle("GET /auth/challenge", [h](Exchange& ex) { h->challenge(ex); });
  router.Handle("POST /auth/challenge", [h](Exchange& ex) { h->unlock(ex); });
  router.Handle("GET /auth/password/required", [h](Exchange& ex) { h->required(ex); });
}

}  // namespace stowd::web
