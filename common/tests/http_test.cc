#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"

using namespace common;
using namespace std::chrono_literals;

namespace {

// A router on a live server on a loopback port.
struct LiveServer {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::string base;

  void Start(http::Server::Options opts = {}) {
    server = std::make_unique<http::Server>([this](http::Exchange& ex) { router(ex); }, opts);
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    base = "http://127.0.0.1:" + std::to_string(server->Port());
    serving = std::thread([this] { EXPECT_FALSE(server->Serve()); });
  }
  ~LiveServer() {
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      server->Shutdown(ctx);
    }
    if (serving.joinable()) serving.join();
  }
};

Result<HttpResponse> call(const std::string& method, const std::string& url, std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return HttpClient(5s).Do(Context(), r);
}

}  // namespace

TEST(HttpServer, RoutingTable) {
  LiveServer s;
  s.router.Handle("GET /task/{id}", [](http::Exchange& ex) { ex.res.body() = "task " + ex.Param("id"); });
  s.router.Handle("DELETE /file", [](http::Exchange& ex) { ex.res.result(204); });
  s.router.Handle("POST /echo", [](http::Exchange& ex) {
    ex.res.body() = ex.bodyTooLarge ? "too large" : ex.req.body();
  });
  s.router.Handle("GET /chunked", [](http::Exchange& ex) {
    ex.res.chunked(true);
    ex.res.body() = "in chunks";
  });
  s.Start({.bodyLimit = 10});
  struct Case {
    std::string method, path, body;
    long status;
    std::string respBody, allow;
  } cases[] = {
      {"GET", "/task/abc", "", 200, "task abc", ""},
      {"HEAD", "/task/abc", "", 200, "", ""},
      {"GET", "/task/", "", 404, "404 page not found\n", ""},
      {"GET", "/task/a/b", "", 404, "404 page not found\n", ""},
      {"POST", "/task/abc", "", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/file", "", 405, "Method Not Allowed\n", "DELETE"},
      {"DELETE", "/file", "", 204, "", ""},
      {"POST", "/echo", "0123456789", 200, "0123456789", ""},
      {"POST", "/echo", "0123456789x", 200, "too large", ""},
      {"GET", "/chunked", "", 200, "in chunks", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, s.base + c.path, c.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.respBody) << c.method << " " << c.path;
    EXPECT_EQ(r->Header("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r->Header("Transfer-Encoding"), c.path == "/chunked" ? "chunked" : "") << c.path;
  }
}

TEST(HttpServer, ShutdownWaitsForRunningRequestAndClosesIdle) {
  LiveServer s;
  std::atomic<bool> entered{false};
  s.router.Handle("GET /slow", [&](http::Exchange& ex) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    ex.res.body() = "done";
  });
  s.Start();
  std::thread client([&] {
    auto r = call("GET", s.base + "/slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto start = Clock::now();
  EXPECT_FALSE(s.server->Shutdown(ctx));
  EXPECT_GE(Clock::now() - start, 200ms);
  client.join();
  EXPECT_FALSE(call("GET", s.base + "/slow")) << "no longer accepting";
}

TEST(HttpServer, ShutdownLimitPassesWhileRequestRuns) {
  LiveServer s;
  std::atomic<bool> entered{false};
  s.router.Handle("GET /stuck", [&](http::Exchange& ex) {
    entered = true;
    ex.ctx.WaitFor(10s);
  });
  s.Start();
  std::thread client([&] { call("GET", s.base + "/stuck"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  EXPECT_TRUE(Is(s.server->Shutdown(ctx), ErrDeadlineExceeded));
  client.join();
}

TEST(HttpClient, TimeoutCancellationAndBadURL) {
  LiveServer s;
  s.router.Handle("GET /slow", [](http::Exchange& ex) { ex.ctx.WaitFor(2s); });
  s.Start();
  HttpRequest r{"GET", s.base + "/slow", {}, ""};
  auto start = Clock::now();
  FailureKind kind = FailureKind::Permanent;
  auto timedOut = HttpClient(100ms).Do(Context(), r, &kind);
  ASSERT_FALSE(timedOut);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(kind, FailureKind::Transient);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = Clock::now();
  auto cancelled = HttpClient(10s).Do(ctx, r, &kind);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(kind, FailureKind::Canceled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  EXPECT_FALSE(HttpClient(1s).Do(Context(), HttpRequest{"GET", "not a url", {}, ""}, &kind));
  EXPECT_EQ(kind, FailureKind::Permanent);
  EXPECT_FALSE(HttpClient(1s).Do(Context(), HttpRequest{"GET", "ftp://127.0.0.1/x", {}, ""}, &kind));
  EXPECT_EQ(kind, FailureKind::Permanent);
  EXPECT_FALSE(HttpClient(1s).Do(Context(), HttpRequest{"GET", "/box/api/token", {}, ""}));
}

TEST(HttpClient, ContentTypeOnlyWhenTheCallerSetsOne) {
  LiveServer s;
  s.router.Handle("POST /echo", [](http::Exchange& ex) {
    ex.res.body() = ex.HasHeader("Content-Type") ? ex.Header("Content-Type") : "none";
  });
  s.Start();
  for (const std::string body : {"", "{}"}) {
    auto r = call("POST", s.base + "/echo", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "none") << "body '" << body << "'";
  }
  auto typed = HttpClient(5s).Do(Context(), {"POST", s.base + "/echo", {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->body, "application/json");
}
