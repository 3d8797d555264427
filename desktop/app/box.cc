/*
 * Sets up a session with the user API: Init makes up a box ID and credentials, registers the box,
 * fetches its token, and signs the user up with that token. Each step needs the one before, and
 * the first error ends the sequence.
 */
#include "desktop/app/box.h"

#include "common/uuid.h"
#include "desktop/app/http.h"
#include "desktop/app/user.h"

namespace desktop::app {

using common::Error;

Error Client::Init(const common::Context& ctx, Session& session) const {
  // Cleared first and filled only after sign-up succeeds, so a failed Init leaves an empty session
  // instead of the caller's old one.
  session = Session{};
  std::string boxID = common::NewUUID();
  // The first 8 characters of a UUID are its first group, all hexadecimal digits.
  std::string login = "test-user-" + common::NewUUID().substr(0, 8);
  std::string password = mustGeneratePassword(8);

  auto token = registerBox(ctx, boxID);
  if (!token) return Error::Wrap("register box error: %w", token.error());
  if (auto err = signUp(ctx, boxID, *token, login, password)) return Error::Wrap("user sign up error: %w", err);

  // The disk password is made here, after the API calls, and takes no part in them.
  session = Session{boxID, *token, login, password, mustGeneratePassword(8)};
  return Error();
}

common::Result<std::string> Client::registerBox(const common::Context& ctx, const std::string& boxID) const {
  const std::string registerURL = baseAddr_ + "/box";
  if (auto err = common::ValidateURL(registerURL))
    return common::Fail(Error::New(common::Format("failed to register box: %v", {err.Message()})));
  auto resp = http_.Do(ctx, {"POST", registerURL, {{"X-Box-ID", boxID}}, ""});
  if (!resp)
    return common::Fail(
        Error::New(common::Format("failed to make request for box register: %v", {resp.error().Message()})));
  if (resp->status != 201)
    return common::Fail(Error::New("unexpected box register response code: " + std::to_string(resp->status)));
  logger_.Debug("box registered", {{"id", boxID}});

  const std::string tokenURL = registerURL + "/token";
  if (auto err = common::ValidateURL(tokenURL))
    return common::Fail(Error::New(common::Format("failed to get box token: %v", {err.Message()})));
  // The same box ID ties this request to the registration above.
  resp = http_.Do(ctx, {"GET", tokenURL, {{"X-Box-ID", boxID}}, ""});
  if (!resp)
    return common::Fail(
        Error::New(common::Format("failed to make request for box token: %v", {resp.error().Message()})));
  if (resp->status != 204)
    return common::Fail(Error::New("enexpected box token response code: " + std::to_string(resp->status)));
  logger_.Debug("box token is ok");
  // The token travels in a header, as the expected 204 reply has no body.
  return resp->Header("X-Box-Token");
}

}  // namespace desktop::app
