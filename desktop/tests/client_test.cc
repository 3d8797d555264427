// The user API client against an in-process fake whose replies each test
// sets, for the wire details and every failure the client must word.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "common/http_server.h"
#include "common/uuid.h"
#include "desktop/app/http.h"
#include "desktop/app/user.h"
#include "tests/support/captured_log.h"

namespace desktop::app {
namespace {

using namespace std::chrono_literals;

// One request as the fake received it, copied out so that a test can look at it after the exchange
// is over.
struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Serves on a loopback port from its own thread and answers by looking up "METHOD target" in
// replies_. The test thread and the request handler both use replies_ and seen_, so each access
// holds mu_.
class FakeUserAPI {
 public:
  struct Reply {
    // A route that no test has set answers 404, and its request is still recorded.
    unsigned status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeUserAPI() : server_([this](common::http::Exchange& ex) { handle(ex); }) {
    // Port 0 lets the system pick a free port. Listening before the thread starts means Base() can
    // give the real port as soon as the constructor returns.
    EXPECT_FALSE(server_.Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeUserAPI() {
    // Serve has to be told to stop before the join, which would otherwise wait for it without end.
    // The five seconds bound the shutdown.
    auto [ctx, cancel] = common::WithTimeout(common::Context(), 5s);
    (void)server_.Shutdown(ctx);
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // Replaces an earlier reply for the same route, so a test can change the answer between two
  // calls of one client.
  void Set(const std::string& route, Reply reply) {
    std::lock_guard lk(mu_);
    replies_[route] = std::move(reply);
  }
  // Returns a copy made under the lock, which stays valid while the server goes on recording.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void handle(common::http::Exchange& ex) {
    Seen s{ex.Method(), std::string(ex.req.target()), ex.req.body(), {}};
    for (const auto& f : ex.req) {
      std::string name(f.name_string());
      // tolower is undefined for negative values, which a plain char can hold, hence the cast.
      // Lower-case names let tests look headers up whatever case the client sent.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      s.headers[name] = std::string(f.value());
    }
    std::lock_guard lk(mu_);
    seen_.push_back(s);
    // The target is matched as a whole, so a query string would have to be part of the route.
    auto it = replies_.find(s.method + " " + s.target);
    Reply r = it == replies_.end() ? Reply{} : it->second;
    ex.res.result(r.status);
    for (const auto& [k, v] : r.headers) ex.res.set(k, v);
  }

  common::http::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

using testing_support::CapturedLog;

// The statuses a successful Init needs: 201 for the registration, 204 with the token header, and
// 201 for the sign-up.
void setHappyPath(FakeUserAPI& api) {
  api.Set("POST /box", {201, {}});
  api.Set("GET /box/token", {204, {{"X-Box-Token", "box-token-1"}}});
  api.Set("POST /box/customer", {201, {}});
}

TEST(ClientInit, RegistersTheBoxAndSignsTheUserUp) {
  FakeUserAPI api;
  setHappyPath(api);
  CapturedLog log;
  Client client(api.Base(), log.Logger());

  Session s;
  // Init returns an error value that tests false on success, hence ASSERT_FALSE for the good case.
  ASSERT_FALSE(client.Init(common::Context(), s));
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(s.BoxID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.BoxID;
  EXPECT_EQ(s.BoxToken, "box-token-1");
  EXPECT_TRUE(std::regex_match(s.UserLogin, std::regex("test-user-[0-9a-f]{8}"))) << s.UserLogin;
  EXPECT_EQ(s.UserPassword.size(), 8u);
  EXPECT_EQ(s.DiskPassword.size(), 8u);

  auto reqs = api.Requests();
  // Stops the test here on a wrong count, as the lines below index the first three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /box");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /box/token");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /box/customer");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("x-box-id"), s.BoxID);
    EXPECT_FALSE(r.headers.contains("content-type")) << r.target;
  }
  // The first request comes before the token is fetched, so it can identify the box only by its
  // id.
  EXPECT_FALSE(reqs[0].headers.contains("x-box-token"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[2].headers.at("x-box-token"), "box-token-1");
  EXPECT_EQ(reqs[2].body, *userCredsJSON(s.UserLogin, s.UserPassword));
  // The line above builds its expected body with a helper of the program, so it would not notice a
  // plain password there. These two searches check that neither password is sent as it is.
  EXPECT_EQ(reqs[2].body.find(s.UserPassword), std::string::npos);
  EXPECT_EQ(reqs[2].body.find(s.DiskPassword), std::string::npos);

  std::string text = log.Text();
  for (const char* line :
       {"msg=\"box registered\" id=", "msg=\"box token is ok\"", "msg=\"sign-up begin\"",
        "msg=\"about to send request...\"", "msg=\"got response\" status_code=201", "msg=\"sign-up done\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The sign-up is logged step by step, but the password must not show up in those lines.
  EXPECT_EQ(text.find(s.UserPassword), std::string::npos);

  // Every call starts over with new values.
  Session again;
  ASSERT_FALSE(client.Init(common::Context(), again));
  EXPECT_NE(again.BoxID, s.BoxID);
  EXPECT_NE(again.UserLogin, s.UserLogin);
  EXPECT_NE(again.UserPassword, s.UserPassword);
}

// Init makes its three calls in order and stops at the first bad reply. The requests column shows
// where: 1 after a failed registration, 2 after a bad token reply, 3 once the sign-up was tried.
TEST(ClientInit, Failures) {
  struct Case {
    const char* name;
    FakeUserAPI::Reply registerReply, tokenReply, signUpReply;
    std::string want;  // "" for success
    size_t requests;
  };
  const Case cases[] = {
      {"registration 200",
       {200, {}},
       {204, {}},
       {201, {}},
       "register box error: unexpected box register response code: 200",
       1},
      {"registration 500",
       {500, {}},
       {204, {}},
       {201, {}},
       "register box error: unexpected box register response code: 500",
       1},
      {"token 200",
       {201, {}},
       {200, {{"X-Box-Token", "t"}}},
       {201, {}},
       "register box error: enexpected box token response code: 200",
       2},
      {"sign-up 409",
       {201, {}},
       {204, {{"X-Box-Token", "t"}}},
       {409, {}},
       "user sign up error: user already exists",
       3},
      {"sign-up 500",
       {201, {}},
       {204, {{"X-Box-Token", "t"}}},
       {500, {}},
       "user sign up error: unexpected status code: 500\nunknown error",
       3},
      {"sign-up 200",
       {201, {}},
       {204, {{"X-Box-Token", "t"}}},
       {200, {}},
       "user sign up error: unexpected status code: 200\nunknown error",
       3},
      // No token header is no error here: the session just has no token.
      {"token header missing", {201, {}}, {204, {}}, {201, {}}, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserAPI api;
    api.Set("POST /box", c.registerReply);
    api.Set("GET /box/token", c.tokenReply);
    api.Set("POST /box/customer", c.signUpReply);
    Client client(api.Base(), common::Logger());
    // Starting with stale values shows that a failed Init clears the session and leaves no mix of
    // old and new fields.
    Session s{"stale", "stale", "stale", "stale", "stale"};
    auto err = client.Init(common::Context(), s);
    // A successful result has an empty message, so one comparison serves both kinds of row.
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(api.Requests().size(), c.requests);
    if (err) {
      // The joined text is empty only if all five fields are.
      EXPECT_EQ(s.BoxID + s.BoxToken + s.UserLogin + s.UserPassword + s.DiskPassword, "");
    } else {
      EXPECT_EQ(s.BoxToken, "");
      EXPECT_FALSE(s.BoxID.empty());
    }
  }
}

// Callers can tell the two sign-up failures apart with common::Is, without reading the text,
// although Init has put its own prefix in front of them.
TEST(ClientInit, SignUpErrorsAreRecognisable) {
  FakeUserAPI api;
  api.Set("POST /box", {201, {}});
  api.Set("GET /box/token", {204, {{"X-Box-Token", "t"}}});
  Client client(api.Base(), common::Logger());
  Session s;

  api.Set("POST /box/customer", {409, {}});
  auto exists = client.Init(common::Context(), s);
  EXPECT_TRUE(common::Is(exists, errUserAlreadyExists));
  EXPECT_FALSE(common::Is(exists, errUnknown));

  api.Set("POST /box/customer", {503, {}});
  auto other = client.Init(common::Context(), s);
  EXPECT_TRUE(common::Is(other, errUnknown));
  EXPECT_FALSE(common::Is(other, errUserAlreadyExists));
}

TEST(ClientInit, TransportAndAddressFailures) {
  Session s;
  // Nothing listens on a port the fake held a moment ago.
  std::string closed;
  {
    FakeUserAPI api;
    // Only the address outlives the inner block; the fake's destructor has shut the listener down
    // by its end.
    closed = api.Base();
  }
  auto err = Client(closed, common::Logger()).Init(common::Context(), s);
  EXPECT_TRUE(err.Message().starts_with("register box error: failed to make request for box register: "))
      << err.Message();

  // An unusable address is worded differently from a failed connection, so the log tells a bad
  // setting from a network fault.
  err = Client("not a url", common::Logger()).Init(common::Context(), s);
  EXPECT_TRUE(err.Message().starts_with("register box error: failed to register box: ")) << err.Message();

  FakeUserAPI api;
  setHappyPath(api);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  // Cancelled before the call, so Init must fail without a single request reaching the fake,
  // although the fake would accept all three.
  cancel();
  err = Client(api.Base(), common::Logger()).Init(ctx, s);
  EXPECT_TRUE(err.Message().starts_with("register box error: failed to make request for box register: "))
      << err.Message();
  EXPECT_NE(err.Message().find("context canceled"), std::string::npos) << err.Message();
  EXPECT_TRUE(api.Requests().empty());
}

// A ready session, so that the link and deletion tests need no Init first.
const Session kSession{"7f1c1f52-8a44-4d3e-9d3a-3f7e2b8c9a10", "box-token-1", "test-user-0123abcd", "pw", "disk"};

TEST(ClientPrepareSignIn, BuildsTheLinkFromAFreshToken) {
  FakeUserAPI api;
  api.Set("POST /box/customer/otat", {201, {{"X-One-Time-Auth-Token", "one time+token"}}});
  Client client(api.Base(), common::Logger());
  // A time long past: the expiry comes from the caller's time alone.
  auto now = common::Clock::now() - 1h;
  auto link = client.PrepareSignIn(common::Context(), "https://app.example/app/?x=1", now, kSession);
  ASSERT_TRUE(link) << link.error().Message();
  // "otat" is added to the path of the UI address and the query "?x=1" is dropped. The token goes
  // into the fragment, which browsers do not send to the server, with the space as %20 and the
  // plus as %2B.
  EXPECT_EQ(link->URL.buffer(), "https://app.example/app/otat#token=one%20time%2Btoken");
  // The link lasts 240 seconds from the time passed in. As that time is an hour ago, the expected
  // expiry itself lies 56 minutes in the past.
  EXPECT_EQ(link->ExpiresAt, now + 240s);

  ASSERT_TRUE(client.PrepareSignIn(common::Context(), "https://app.example", now, kSession));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // every link gets its own token
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /box/customer/otat");
  EXPECT_EQ(reqs[0].headers.at("x-box-token"), kSession.BoxToken);
  EXPECT_EQ(reqs[0].headers.at("x-box-id"), kSession.BoxID);
  EXPECT_EQ(reqs[0].headers.at("x-customer-username"), kSession.UserLogin);
  EXPECT_FALSE(reqs[0].headers.contains("content-type"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(ClientPrepareSignIn, Failures) {
  // Only status 201 counts, so the first row fails although it carries a token. An empty token
  // header is treated like a missing one. The UI address must have a host and may not hold a user
  // name and password.
  const std::tuple<const char*, FakeUserAPI::Reply, std::string, std::string> cases[] = {
      {"status 200", {200, {{"X-One-Time-Auth-Token", "t"}}}, "https://app.example", "unexpected status code: 200"},
      {"status 401", {401, {}}, "https://app.example", "unexpected status code: 401"},
      {"no token", {201, {}}, "https://app.example", "no token in headers"},
      {"empty token", {201, {{"X-One-Time-Auth-Token", ""}}}, "https://app.example", "no token in headers"},
      {"bad UI address",
       {201, {{"X-One-Time-Auth-Token", "t"}}},
       "https://u:p@app.example",
       "invalid customer UI address"},
      {"UI address without host", {201, {{"X-One-Time-Auth-Token", "t"}}}, "app", "invalid customer UI address"},
  };
  for (const auto& [name, reply, ui, want] : cases) {
    SCOPED_TRACE(name);
    FakeUserAPI api;
    api.Set("POST /box/customer/otat", reply);
    auto link =
        Client(api.Base(), common::Logger()).PrepareSignIn(common::Context(), ui, common::Clock::now(), kSession);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().Message(), want);
  }

  // The UI address is valid here, so the error comes from the client's own base address. The time
  // does not matter and is left at its default.
  auto link = Client("not a url", common::Logger()).PrepareSignIn(common::Context(), "https://a.b", {}, kSession);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Message().starts_with("create req error: ")) << link.error().Message();
  std::string closed;
  {
    FakeUserAPI api;
    closed = api.Base();
  }
  link = Client(closed, common::Logger()).PrepareSignIn(common::Context(), "https://a.b", {}, kSession);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Message().starts_with("do req error: ")) << link.error().Message();
}

// The outcome of a deletion is read from the log, so each case looks for its exact line and level
// there.
TEST(ClientDeleteUser, LogsEveryOutcome) {
  struct Case {
    const char* name;
    unsigned status;
    std::string wantLog;
  };
  const Case cases[] = {
      {"deleted", 204, "level=DEBUG msg=\"user is deleted\" login=test-user-0123abcd"},
      {"refused", 500, "level=ERROR msg=\"unexpected status code during user deletion\" status_code=500"},
      {"200 is not 204", 200, "level=ERROR msg=\"unexpected status code during user deletion\" status_code=200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserAPI api;
    // The same route answers with a different status per row; only 204 counts as deleted.
    api.Set("DELETE /box/customer", {c.status, {}});
    CapturedLog log;
    Client(api.Base(), log.Logger()).DeleteUser(common::Context(), kSession);
    EXPECT_NE(log.Text().find(c.wantLog), std::string::npos) << log.Text();
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "DELETE /box/customer");
    EXPECT_EQ(reqs[0].headers.at("x-box-token"), kSession.BoxToken);
    EXPECT_EQ(reqs[0].headers.at("x-box-id"), kSession.BoxID);
    EXPECT_EQ(reqs[0].headers.at("x-customer-username"), kSession.UserLogin);
  }

  FakeUserAPI api;
  api.Set("DELETE /box/customer", {204, {}});
  // Without a login there is no user to delete, and the client must not send a request at all.
  Session noUser = kSession;
  noUser.UserLogin = "";
  Client(api.Base(), common::Logger()).DeleteUser(common::Context(), noUser);
  EXPECT_TRUE(api.Requests().empty());

  CapturedLog log;
  // The remaining two cases never reach a server: an address no request can be made from, then a
  // port where nothing listens. Each has its own message.
  Client("not a url", log.Logger()).DeleteUser(common::Context(), kSession);
  EXPECT_NE(log.Text().find("level=ERROR msg=\"delete user create request error\" err="), std::string::npos)
      << log.Text();
  std::string closed;
  {
    FakeUserAPI gone;
    closed = gone.Base();
  }
  // A second log, so that lines of the call before cannot be taken for this one's.
  CapturedLog log2;
  Client(closed, log2.Logger()).DeleteUser(common::Context(), kSession);
  EXPECT_NE(log2.Text().find("level=ERROR msg=\"failed to do delete user request\" err="), std::string::npos)
      << log2.Text();
}

}  // namespace
}  // namespace desktop::app
