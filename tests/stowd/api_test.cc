// The HTTP frame of stowd against the stand-in user API: CORS, token rules,
// the token cache seen from outside, routing, health and task status.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/uuid.h"
#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using namespace stowd_blackbox;

namespace {

const std::string kMethods = "GET,POST,PATCH,DELETE,PUT,OPTIONS,HEAD";
// Compared with the reply header as one string, so a changed order, letter case or separator fails
// the CORS test just as a missing name does.
const std::string kExposed =
    "x-content-length,Tus-Version,Tus-Extension,Tus-Max-Size,Location,Upload-Length,Upload-Offset,X-Task-ID,"
    "X-Box-Api-Token,x-archive-path";

class StowdAPI : public ::testing::Test {
 protected:
  // Declared before the server, so it is destroyed after it and the user API outlives the process
  // that calls it.
  DevCloud cloud;
  std::unique_ptr<Stowd> server;

  void SetUp() override { Start({}); }
  void Start(std::vector<std::string> args) {
    server.reset();
    server = std::make_unique<Stowd>(cloud.Base(), std::move(args));
  }
  common::HttpResponse Get(const std::string& path, const common::Headers& headers) {
    return Call("GET", server->URL(path), headers);
  }
};

common::Headers withToken(const std::string& token) { return {{"X-Box-Api-Token", token}}; }

}  // namespace

TEST_F(StowdAPI, CorsHeaders) {
  const std::string task = "/task/" + common::NewUUID();
  const std::string origin = "https://ui.example.test";
  struct Case {
    std::string name, method, path;
    common::Headers headers;
    long status;
    // Governs the origin, methods and exposed-headers values together. The allowed headers have
    // their own field because they depend on what the request asked for, not on the origin alone.
    bool cors;
    std::string allowHeaders;
  } cases[] = {
      {"no origin", "GET", "/health", {}, 200, false, ""},
      {"empty origin", "GET", "/health", {{"Origin", ""}}, 200, false, ""},
      {"origin", "GET", "/health", {{"Origin", origin}}, 200, true, ""},
      {"requested headers echoed",
       "GET",
       "/health",
       {{"Origin", origin}, {"Access-Control-Request-Headers", "x-file-path, X-Box-Api-Token"}},
       200,
       true,
       "x-file-path, X-Box-Api-Token"},
      {"preflight to no route, no token",
       "OPTIONS",
       "/nowhere",
       {{"Origin", origin}, {"Access-Control-Request-Method", "PATCH"}},
       204,
       true,
       ""},
      {"preflight without origin", "OPTIONS", task, {{"Access-Control-Request-Method", "GET"}}, 204, false, ""},
      {"options without request method needs a token", "OPTIONS", "/files", {{"Origin", origin}}, 403, true, ""},
      {"request method on non-OPTIONS is no preflight",
       "POST",
       task,
       {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}},
       403,
       true,
       ""},
      {"error replies keep the headers", "GET", task, {{"Origin", origin}}, 403, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, server->URL(c.path), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.cors ? origin : "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.cors ? kMethods : "");
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), c.cors ? kExposed : "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.allowHeaders);
    // HasHeader is used here because comparing a value with an empty string would not tell a
    // missing header from an empty one.
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.HasHeader("Access-Control-Max-Age"));
  }
  // No row carries a token, so the 403 replies must have been decided without asking the user API,
  // and the preflights answered before any token rule.
  EXPECT_EQ(cloud.TokenChecks(), 0u);
}

TEST_F(StowdAPI, TokenRulesAndRouting) {
  const std::string task = "/task/" + common::NewUUID();
  // "{valid}" stands for a token the user API knows and stowd has not seen yet,
  // so that every case counts its own checks at the stand-in.
  struct Case {
    std::string name, method, path;
    common::Headers headers;
    long status;
    // How many questions to the user API this one row may cause. Zero with a 403 means the request
    // was refused on its own form; one with a 403 means the user API was asked and did not accept
    // the token.
    uint64_t checks;
    std::string allow;
  } cases[] = {
      {"no token", "GET", task, {}, 403, 0, ""},
      {"no token, no route", "GET", "/nowhere", {}, 403, 0, ""},
      {"header token, no route", "GET", "/nowhere", withToken("{valid}"), 404, 1, ""},
      {"header token, unknown task", "GET", task, withToken("{valid}"), 404, 1, ""},
      {"header token, HEAD unknown task", "HEAD", task, withToken("{valid}"), 404, 1, ""},
      {"header token, task id no UUID", "GET", "/task/abc", withToken("{valid}"), 400, 1, ""},
      {"header token, HEAD task id no UUID", "HEAD", "/task/abc", withToken("{valid}"), 400, 1, ""},
      {"header token, wrong method", "POST", task, withToken("{valid}"), 405, 1, "GET, HEAD"},
      {"cookie token", "GET", task, {{"Cookie", "a=b; X-Box-Api-Token={valid}"}}, 404, 1, ""},
      {"empty cookie beats header",
       "GET",
       task,
       {{"Cookie", "X-Box-Api-Token="}, {"X-Box-Api-Token", "{valid}"}},
       403,
       0,
       ""},
      {"unknown cookie beats header",
       "GET",
       task,
       {{"Cookie", "X-Box-Api-Token=nope"}, {"X-Box-Api-Token", "{valid}"}},
       403,
       1,
       ""},
      {"unknown header token", "GET", task, withToken("nope"), 403, 1, ""},
      {"spaces around the token", "GET", task, {{"Cookie", "X-Box-Api-Token=\" {valid}\t\""}}, 404, 1, ""},
      {"token of spaces is checked as empty", "GET", task, {{"Cookie", "X-Box-Api-Token=\"  \""}}, 403, 1, ""},
      {"health needs no token", "GET", "/health", {}, 200, 0, ""},
      {"HEAD health", "HEAD", "/health", {}, 200, 0, ""},
      {"POST health passes the wrapper", "POST", "/health", {}, 405, 0, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Headers headers = c.headers;
    // A token reused from an earlier row would already be cached and give 0 checks where 1 is
    // expected.
    std::string fresh = cloud.NewAPIToken();
    for (auto& [k, v] : headers) {
      // The 7 is the length of "{valid}". Only the placeholder is replaced, so the quotes, spaces
      // and tab around it in the cookie rows still reach the server.
      if (auto at = v.find("{valid}"); at != std::string::npos) v.replace(at, 7, fresh);
    }
    uint64_t before = cloud.TokenChecks();
    auto r = Call(c.method, server->URL(c.path), headers);
    EXPECT_EQ(r.status, c.status);
    // The counter runs on through the whole table, so only the difference belongs to this row. The
    // token "nope" occurs in two rows and costs one check in both, which also shows that its
    // refusal was not remembered.
    EXPECT_EQ(cloud.TokenChecks() - before, c.checks);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_FALSE(r.HasHeader("X-Logic-Error"));
    if (c.status != 405 && c.path != "/nowhere") {  // the router's own replies have a short text
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(StowdAPI, ValidTokenIsCachedAndOnlyValidOnes) {
  // A cached token keeps working even when the user API starts failing.
  ASSERT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
  // Same token, different task: the total stays at 1 because this request is answered from the
  // cache.
  ASSERT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
  EXPECT_EQ(cloud.TokenChecks(), 1u);
  // The first argument is the status the user API now replies with, the second a delay in
  // milliseconds. From here on a new check would fail, so the 404 below can only come from the
  // cached token.
  cloud.SetFaults(500, 0);
  EXPECT_EQ(Get("/health", {}).status, 200);
  EXPECT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
  EXPECT_EQ(cloud.TokenChecks(), 1u);

  // Anything but 204 means "not valid" and is asked again next time.
  for (unsigned status : {200u, 401u, 404u, 500u}) {
    SCOPED_TRACE(status);
    cloud.SetFaults(status, 0);
    // The token is one the user API knows, so the refusal is due to the faked status alone. Even
    // 200 counts as a refusal.
    std::string token = cloud.NewAPIToken();
    uint64_t before = cloud.TokenChecks();
    EXPECT_EQ(Get("/task/" + common::NewUUID(), withToken(token)).status, 403);
    EXPECT_EQ(Get("/task/" + common::NewUUID(), withToken(token)).status, 403);
    // Two requests, two checks: had the first refusal been cached, the difference would be 1.
    EXPECT_EQ(cloud.TokenChecks() - before, 2u);
  }
}

TEST_F(StowdAPI, ConcurrentRequestsWithNewTokenAskOnce) {
  cloud.SetFaults(0, 400);  // keeps the first check open while the others arrive
  std::vector<std::future<common::HttpResponse>> replies;
  // The async policy gives the four requests their own threads. Deferred calls would run one after
  // another inside get(), and the test would then show no more than ordinary caching.
  for (int i = 0; i < 4; ++i)
    replies.push_back(
        std::async(std::launch::async, [&] { return Get("/task/" + common::NewUUID(), withToken(kAPIToken)); }));
  for (auto& r : replies) EXPECT_EQ(r.get().status, 404);
  // Requests that arrive during the 400 ms must share the open check. One that starts later finds
  // the token cached, so the count is 1 in either case.
  EXPECT_EQ(cloud.TokenChecks(), 1u);
}

TEST_F(StowdAPI, SlowOrUnreachableUserAPIGives500AndCachesNothing) {
  Start({"-parcelo-timeout", "200ms"});
  // The delay of 3000 ms is fifteen times the 200 ms limit, so the check times out even on a slow
  // machine.
  cloud.SetFaults(0, 3000);
  auto r = Get("/task/" + common::NewUUID(), withToken(kAPIToken));
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.HasHeader("X-Logic-Error"));
  cloud.SetFaults(0, 0);
  // The same token works as soon as the user API answers in time, so the timeout was not taken as
  // a verdict on the token.
  EXPECT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
  EXPECT_EQ(cloud.TokenChecks(), 2u) << "the failed check must not be cached";

  // Nobody listens on a freshly freed port.
  Stowd unreachable("http://127.0.0.1:" + std::to_string(testing_support::FreePort()));
  r = Call("GET", unreachable.URL("/task/" + common::NewUUID()), withToken(kAPIToken));
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.HasHeader("X-Logic-Error"));
  // Without this flag the test would pass when no such line was logged, because the expectations
  // inside the loop would never run.
  bool logged = false;
  for (const auto& line : Lines(unreachable.Proc().Stdout())) {
    // With exceptions turned off, a line that is not JSON gives a discarded value. The is_object
    // test must come first, since value() throws on anything but an object.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "failed to check token") {
      logged = true;
      EXPECT_EQ(j.value("level", ""), "ERROR");
      EXPECT_NE(j.value("err", "").find("failed to do request: "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(StowdAPI, SweepExpiresCachedTokens) {
  Start({"-valid-token-ttl", "20ms", "-token-ttl-check-period", "20ms"});
  ASSERT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
  ASSERT_EQ(cloud.TokenChecks(), 1u);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Requests go out one at a time and the loop stops at the second check, so the count cannot run
  // past 2 however often the token expires. The 10 s limit only matters when the token never
  // leaves the cache.
  while (cloud.TokenChecks() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(Get("/task/" + common::NewUUID(), withToken(kAPIToken)).status, 404);
    // The pause is shorter than the 20 ms lifetime, so the token is used again and again while it
    // ages. A lifetime renewed by use could keep it cached and fail the test.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cloud.TokenChecks(), 2u) << "the cached token was never swept out";
}
