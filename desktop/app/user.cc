/*
 * Creates the temporary customer's credentials and handles its sign-up and deletion at the user
 * API. signUp sends the body made by userCredsJSON, which holds a digest in place of the plain
 * password, and reports its outcome as an error value. DeleteUser has no result to return, so its
 * outcome shows only in the log. Both requests identify the box by its token and id in headers.
 */
#include "desktop/app/user.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/log.h"
#include "desktop/app/http.h"

namespace desktop::app {

using common::Error;

const Error errUserAlreadyExists = Error::New("user already exists");
const Error errUnknown = Error::New("unknown error");

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";
// mustGeneratePassword relies on this size: three times it must not exceed 256, the number of
// values a byte has.
static_assert(kAlphabet.size() == 72);

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xAF gives "af"; the 32 bytes of SHA-256 make 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Failures of sign-up other than "user exists" also carry errUnknown.
Error withUnknown(Error err) { return Error::Join({std::move(err), errUnknown}); }

}  // namespace

std::string mustGeneratePassword(size_t n) {
  // Bytes at or above 216 (3 × 72) are drawn again, so that every character
  // is equally likely.
  constexpr unsigned kLimit = 3 * kAlphabet.size();
  std::string out;
  unsigned char buf[32];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      common::Panic(common::Format("failed to read random letter: %v", {"random source failed"}));
    }
    for (unsigned char b : buf) {
      // Byte 215 picks index 71, the last character, while 216 is skipped. Without the limit, the
      // 40 values from 216 to 255 would give the first 40 characters a fourth chance against three
      // for the others. Surplus bytes of the last block are dropped.
      if (b < kLimit && out.size() < n) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

common::Result<std::string> userCredsJSON(const std::string& login, const std::string& plainPassword) {
  try {
    // The ordered type keeps "username" ahead of "password" as inserted; the plain json type would
    // sort the keys.
    nlohmann::ordered_json creds;
    creds["username"] = login;
    creds["password"] = sha256Hex(plainPassword);
    // Strict handling throws on a login that isn't valid UTF-8, and the catch below turns that
    // into an error result.
    return creds.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Fail(Error::New(e.what()));
  }
}

Error Client::signUp(const common::Context& ctx, const std::string& boxID, const std::string& boxToken,
                     const std::string& login, const std::string& password) const {
  logger_.Debug("sign-up begin");
  // Logs the end on every way out of the function, early returns included.
  struct Done {
    const common::Logger& log;
    ~Done() { log.Debug("sign-up done"); }
  } done{logger_};

  auto body = userCredsJSON(login, password);
  if (!body) return withUnknown(Error::Wrap("marshl error: %w", body.error()));

  common::HttpRequest req{"POST", baseAddr_ + "/box/customer", {{"X-Box-Token", boxToken}, {"X-Box-ID", boxID}}, *body};
  if (auto err = common::ValidateURL(req.url)) return withUnknown(Error::Wrap("failed to create request: %w", err));

  logger_.Debug("about to send request...");
  auto resp = http_.Do(ctx, req);
  if (!resp) return withUnknown(Error::Wrap("failed to do request: %w", resp.error()));
  logger_.Debug("got response", {{"status_code", resp->status}});

  if (resp->status == 201) return Error();
  // Returned without errUnknown, so that a caller can tell a taken login, which another login may
  // solve, from the other failures.
  if (resp->status == 409) return errUserAlreadyExists;
  return withUnknown(Error::New("unexpected status code: " + std::to_string(resp->status)));
}

void Client::DeleteUser(const common::Context& ctx, const Session& session) const {
  // Without a login there is no customer to name in the request, so nothing is sent.
  if (session.UserLogin.empty()) return;
  common::HttpRequest req{
      "DELETE",
      baseAddr_ + "/box/customer",
      {{"X-Box-Token", session.BoxToken}, {"X-Box-ID", session.BoxID}, {"X-Customer-Username", session.UserLogin}},
      ""};
  if (auto err = common::ValidateURL(req.url)) {
    logger_.Error("delete user create request error", {{"err", err}});
    return;
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    logger_.Error("failed to do delete user request", {{"err", resp.error()}});
    return;
  }
  // Only 204 counts as deleted; any other status, 200 included, is logged as an error.
  if (resp->status == 204) {
    logger_.Debug("user is deleted", {{"login", session.UserLogin}});
    return;
  }
  logger_.Error("unexpected status code during user deletion", {{"status_code", resp->status}});
}

}  // namespace desktop::app
