// The desktop program's user API client against the real stand-in user API
// (tessora-devcloud): the whole account cycle, and each failure of the
// client's table produced by the stand-in's injected answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "common/http_client.h"
#include "desktop/app/http.h"
#include "desktop/app/user.h"
#include "tests/support/process.h"
#include "tests/support/captured_log.h"

namespace {

using namespace std::chrono_literals;
using desktop::app::Client;
using desktop::app::Session;
using testing_support::Process;

class UserAPIStandIn {
 public:
  UserAPIStandIn() {
    // An empty address means the start failed. The message reads proc_, so StartDevCloud has to
    // set it even then. ADD_FAILURE records the failure without leaving the constructor, so the
    // test body still runs.
    base_ = testing_support::StartDevCloud(proc_);
    if (base_.empty()) ADD_FAILURE() << "tessora-devcloud did not start: " << proc_->Stderr();
  }
  const std::string& Base() const { return base_; }

  common::HttpResponse Call(const std::string& method, const std::string& path, const common::Headers& headers = {},
                            const std::string& body = "") const {
    // Only a request that got no answer counts as a failure here. Refusals such as 401 or 403 come
    // back as ordinary responses for the caller to compare. The path is appended to the base as it
    // is, so it must begin with a slash.
    auto r = common::HttpClient(10s).Do(common::Context(), {method, base_ + path, headers, body});
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().Message();
      return {};
    }
    return *r;
  }
  // A later fault for a route has to win over an earlier one: SignInAndDeletionFailures sets 201
  // and then 500 on the same route. The assertion inside returns from this helper only, so a
  // refused fault marks the test failed but does not stop it.
  void Fault(const std::string& route, unsigned status, int delayMs = 0) const {
    auto r = Call("PUT", "/_test/userapi/faults", {},
                  nlohmann::json{{"route", route}, {"status", status}, {"delay_ms", delayMs}}.dump());
    ASSERT_EQ(r.status, 204) << r.body;
  }
  // The storage server's question about an API token.
  long CheckToken(const Session& s, const std::string& apiToken) const {
    // The answer is the status alone: 204 accepts the token for this box, and the tests expect 403
    // once the user is deleted.
    return Call("HEAD", "/box/api/token",
                {{"X-Box-ID", s.BoxID}, {"X-Box-Token", s.BoxToken}, {"X-API-Token", apiToken}})
        .status;
  }
  // What the customer UI does with a sign-in: an API token, or "".
  std::string SignIn(const nlohmann::json& body) const {
    auto r = Call("POST", "/customer/sign-in", {{"Content-Type", "application/json"}}, body.dump());
    // Every refusal becomes "", whatever its status, so callers can test only whether a token was
    // given. A 200 reply lacking api_token gives "" too.
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body).value("api_token", "");
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string base_;
};

std::string sha256Hex(const std::string& text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  // 32 bytes make 64 lowercase digits plus the final NUL. Each snprintf writes two digits and a
  // NUL, which the next pair overwrites; a byte of 10 becomes "0a".
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// Undoes the link's query-component escaping of the token.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters: in "%2B" at index 0, 2 < 3 holds and '+' is appended. A
    // cut-off "%2" at the end is copied unchanged, as is a literal '+'. Non-hex digits would make
    // stoi throw.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using testing_support::CapturedLog;

TEST(DesktopUserAPI, AccountCycle) {
  UserAPIStandIn api;
  CapturedLog log;
  Client client(api.Base(), log.Logger());

  Session s;
  // Init returns an error that tests true on failure, and fills s on success. Everything below
  // uses this one account, so the deletion has to stay last.
  ASSERT_FALSE(client.Init(common::Context(), s));
  ASSERT_FALSE(s.BoxToken.empty());

  // The stand-in stored the digest: it accepts it, and not the password itself.
  EXPECT_EQ(api.SignIn({{"username", s.UserLogin}, {"password", s.UserPassword}}), "");
  std::string byPassword = api.SignIn({{"username", s.UserLogin}, {"password", sha256Hex(s.UserPassword)}});
  ASSERT_FALSE(byPassword.empty());
  EXPECT_EQ(api.CheckToken(s, byPassword), 204);

  // One-time sign-in through the link, once only.
  auto link = client.PrepareSignIn(common::Context(), "https://app.example/ui/", common::Clock::now(), s);
  ASSERT_TRUE(link) << link.error().Message();
  std::string text(link->URL.buffer());
  const std::string prefix = "https://app.example/ui/otat#token=";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The token is escaped for the link, while the sign-in takes the raw value, so it is decoded
  // first.
  std::string token = unescape(text.substr(prefix.size()));
  std::string apiToken = api.SignIn({{"one_time_token", token}});
  ASSERT_FALSE(apiToken.empty()) << text;
  EXPECT_EQ(api.CheckToken(s, apiToken), 204);
  // The first sign-in used the token up, so a repeat yields nothing. The header exchange below
  // therefore needs a second link.
  EXPECT_EQ(api.SignIn({{"one_time_token", token}}), "");
  // The customer UI's form of the same: the token in a header, once only.
  auto link2 = client.PrepareSignIn(common::Context(), "https://app.example/ui/", common::Clock::now(), s);
  ASSERT_TRUE(link2) << link2.error().Message();
  std::string token2 = unescape(std::string(link2->URL.buffer()).substr(prefix.size()));
  auto exchanged = api.Call("POST", "/customer/otat/exchange", {{"X-One-Time-Auth-Token", token2}});
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  // With exceptions off, a malformed body gives a discarded value, which the is_object check
  // reports along with the text.
  auto reply = nlohmann::json::parse(exchanged.body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << exchanged.body;
  EXPECT_EQ(reply.value("box_id", ""), s.BoxID);
  EXPECT_TRUE(reply.contains("box_url")) << exchanged.body;
  EXPECT_EQ(api.CheckToken(s, reply.value("api_token", "")), 204);
  EXPECT_EQ(api.Call("POST", "/customer/otat/exchange", {{"X-One-Time-Auth-Token", token2}}).status, 401);
  // The customer UI's password sign-in answers with the same session.
  auto passwordExchange = [&api](const nlohmann::json& body) {
    return api.Call("POST", "/customer/password/exchange", {{"Content-Type", "application/json"}}, body.dump());
  };
  auto byForm = passwordExchange({{"username", s.UserLogin}, {"password", sha256Hex(s.UserPassword)}});
  ASSERT_EQ(byForm.status, 200) << byForm.body;
  auto formReply = nlohmann::json::parse(byForm.body, nullptr, false);
  EXPECT_EQ(formReply.value("box_id", ""), s.BoxID);
  // The two defaults differ on purpose: if box_url were missing from both replies, "?" would not
  // equal "" and the check would still fail.
  EXPECT_EQ(formReply.value("box_url", "?"), reply.value("box_url", ""));
  EXPECT_EQ(api.CheckToken(s, formReply.value("api_token", "")), 204);
  EXPECT_EQ(passwordExchange({{"username", s.UserLogin}, {"password", s.UserPassword}}).status, 401);
  EXPECT_EQ(passwordExchange({{"username", "nobody"}, {"password", sha256Hex(s.UserPassword)}}).status, 401);
  EXPECT_EQ(passwordExchange({{"username", s.UserLogin}}).status, 400);
  // An API token is good only together with its own box's credentials.
  Session other = s;
  // Box ID and API token stay valid, so a refusal can come only from the box token.
  other.BoxToken = "wrong";
  EXPECT_NE(api.CheckToken(other, apiToken), 204);

  // Deleting the user ends its sign-ins.
  client.DeleteUser(common::Context(), s);
  EXPECT_NE(log.Text().find("msg=\"user is deleted\" login=" + s.UserLogin), std::string::npos) << log.Text();
  EXPECT_EQ(api.CheckToken(s, apiToken), 403);
  EXPECT_EQ(api.CheckToken(s, byPassword), 403);
  auto again = client.PrepareSignIn(common::Context(), "https://app.example", common::Clock::now(), s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "unexpected status code: 404");
  client.DeleteUser(common::Context(), s);
  EXPECT_NE(log.Text().find("msg=\"unexpected status code during user deletion\" status_code=404"), std::string::npos);
}

TEST(DesktopUserAPI, InitFailures) {
  struct Case {
    // A list, because the last case has to fake two routes at once. An empty want means that Init
    // must succeed.
    std::vector<std::pair<std::string, unsigned>> faults;  // route, status
    std::string want;
  };
  const Case cases[] = {
      {{{"POST /box", 200}}, "register box error: unexpected box register response code: 200"},
      {{{"POST /box", 500}}, "register box error: unexpected box register response code: 500"},
      {{{"GET /box/token", 200}}, "register box error: enexpected box token response code: 200"},
      {{{"GET /box/token", 404}}, "register box error: enexpected box token response code: 404"},
      {{{"POST /box/customer", 409}}, "user sign up error: user already exists"},
      {{{"POST /box/customer", 500}}, "user sign up error: unexpected status code: 500\nunknown error"},
      // A 204 without X-Box-Token is no failure; the session has no token.
      // (The stand-in would refuse a sign-up without one, so it is faked too.)
      {{{"GET /box/token", 204}, {"POST /box/customer", 201}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.front().first + " " + std::to_string(c.faults.front().second));
    UserAPIStandIn api;
    for (const auto& [route, status] : c.faults) api.Fault(route, status);
    Session s;
    auto err = Client(api.Base(), common::Logger()).Init(common::Context(), s);
    EXPECT_EQ(err.Message(), c.want);
    if (err)
      EXPECT_EQ(s.BoxID + s.BoxToken + s.UserLogin + s.UserPassword + s.DiskPassword, "");
    else
      EXPECT_EQ(s.BoxToken, "");
  }

  UserAPIStandIn api;
  // The answer is held back for 2000 ms while the client below gives up after 200 ms. Only the
  // start of the message is compared, since the rest is the transport's own text.
  api.Fault("POST /box", 0, 2000);
  Session s;
  auto err = Client(api.Base(), common::Logger(), 200ms).Init(common::Context(), s);
  EXPECT_TRUE(err.Message().starts_with("register box error: failed to make request for box register: "))
      << err.Message();
}

TEST(DesktopUserAPI, SignInAndDeletionFailures) {
  UserAPIStandIn api;
  CapturedLog log;
  Client client(api.Base(), log.Logger());
  Session s;
  // Init runs before any fault is set, so the failures below meet a valid session.
  ASSERT_FALSE(client.Init(common::Context(), s));

  api.Fault("POST /box/customer/otat", 201);  // a bare 201: no token header
  auto link = client.PrepareSignIn(common::Context(), "https://app.example", common::Clock::now(), s);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "no token in headers");
  api.Fault("POST /box/customer/otat", 500);
  link = client.PrepareSignIn(common::Context(), "https://app.example", common::Clock::now(), s);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "unexpected status code: 500");

  api.Fault("DELETE /box/customer", 500);
  client.DeleteUser(common::Context(), s);
  EXPECT_NE(log.Text().find("level=ERROR msg=\"unexpected status code during user deletion\" status_code=500"),
            std::string::npos)
      << log.Text();
}

}  // namespace
