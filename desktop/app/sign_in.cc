/*
 * Turns a session into a link that signs the temporary customer in to the customer UI.
 * PrepareSignIn first asks the user API for a one-time token, which arrives in a response header,
 * and then puts it into the fragment of the UI address. An error at either step is returned as it
 * is, and no link is built.
 */
#include "desktop/app/sign_in.h"

#include <boost/url/parse.hpp>

#include <vector>

#include "common/http_client.h"
#include "desktop/app/http.h"

namespace desktop::app {

using common::Error;

namespace {

// The base path with one more segment, cleaned: "/app/" gives "/app/otat",
// "" gives "/otat"; "." and ".." segments are resolved.
std::string joinPath(std::string_view base, std::string_view segment) {
  // These views point into base and segment, which must outlive the loop that builds out.
  std::vector<std::string_view> parts;
  auto add = [&](std::string_view p) {
    while (!p.empty()) {
      auto slash = p.find('/');
      auto part = p.substr(0, slash);
      // A ".." with nothing left to remove is dropped, so the path can't climb above the root:
      // "/a/../../b" with "otat" gives "/b/otat".
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
  };
  add(base);
  add(segment);
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

}  // namespace

common::Result<boost::urls::url> buildOneTimeSignInURL(const std::string& customerUIBaseAddr,
                                                       const std::string& token) {
  static const Error errBadAddress = Error::New("invalid customer UI address");
  auto parsed = boost::urls::parse_uri_reference(customerUIBaseAddr);
  // An address without a scheme, such as "example.com/app", parses as a mere relative path and is
  // refused here for its missing host.
  if (!parsed || parsed->host().empty() || parsed->has_userinfo()) return common::Fail(errBadAddress);
  if (token.empty()) return common::Fail(Error::New("invalid one-time token"));

  boost::urls::url u(*parsed);
  // joinPath returns a string of its own, so u can be changed although the argument was a view
  // into it.
  u.set_encoded_path(joinPath(u.encoded_path(), "otat"));
  u.remove_query();
  std::string escaped;
  for (char c : common::QueryEscape(token)) {
    // In a fragment "+" is a literal plus and not a space, so "a b", escaped as "a+b", has to
    // become "a%20b".
    if (c == '+')
      escaped += "%20";
    else
      escaped += c;
  }
  // Browsers don't send the fragment with the page request, so the token stays out of it.
  u.set_encoded_fragment("token=" + escaped);
  return u;
}

common::Result<std::string> Client::fetchOneTimeAuthToken(const common::Context& ctx, const Session& session) const {
  common::HttpRequest req{
      "POST",
      baseAddr_ + "/box/customer/otat",
      {{"X-Box-Token", session.BoxToken}, {"X-Box-ID", session.BoxID}, {"X-Customer-Username", session.UserLogin}},
      ""};
  if (auto err = common::ValidateURL(req.url)) return common::Fail(Error::Wrap("create req error: %w", err));
  auto resp = http_.Do(ctx, req);
  if (!resp) return common::Fail(Error::Wrap("do req error: %w", resp.error()));
  if (resp->status != 201) return common::Fail(Error::New("unexpected status code: " + std::to_string(resp->status)));
  std::string token = resp->Header("X-One-Time-Auth-Token");
  if (token.empty()) return common::Fail(Error::New("no token in headers"));
  return token;
}

common::Result<SignInLink> Client::PrepareSignIn(const common::Context& ctx, const std::string& customerUIBaseAddr,
                                                 common::Clock::time_point now, const Session& session) const {
  auto token = fetchOneTimeAuthToken(ctx, session);
  if (!token) return common::Fail(token.error());
  auto url = buildOneTimeSignInURL(customerUIBaseAddr, *token);
  if (!url) return common::Fail(url.error());
  // The lifetime counts from the caller's time, not from the response: a request that took 10 s
  // leaves 230 of the 240 s.
  return SignInLink{std::move(*url), now + kSignInLinkLifetime};
}

}  // namespace desktop::app
