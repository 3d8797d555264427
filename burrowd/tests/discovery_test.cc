/*
 * Runs the discovery client against a real HTTP server on the loopback address. The fake records
 * each request and then lets the answer set by the test fill in the response, so a test can check
 * both what was sent and what the client made of the reply. Other tests count or time the
 * attempts, using short limits and small retry counts, and the backoff test needs no server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "burrowd/app/internal/discovery/client_api.h"
#include "common/http_server.h"

using namespace burrowd;
using namespace std::chrono_literals;
using common::Context;

namespace {

// One request as the fake received it; a header that was not sent is expected as an empty string.
struct Seen {
  std::string method, target, epoch, id, contentType, body;
};

// A fake discovery API whose answer the test sets.
class FakeAPI {
 public:
  using Answer = std::function<void(common::http::Exchange&)>;

  FakeAPI() : server_([this](common::http::Exchange& ex) { handle(ex); }) {
    // Port 0 lets the system pick a free port. Listen comes before the thread starts, so Base can
    // name the port once the constructor returns.
    EXPECT_FALSE(server_.Listen("127.0.0.1", 0));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeAPI() {
    // Shutdown has to come before the join, as the thread lasts as long as Serve does; the context
    // limits the shutdown to 5s.
    auto [ctx, cancel] = common::WithTimeout(Context(), 5s);
    (void)server_.Shutdown(ctx);
    serving_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // Handlers of earlier, abandoned attempts may still be running.
  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void handle(common::http::Exchange& ex) {
    Answer answer;
    {
      // Recording comes before answering, so attempts that the client gives up on are counted too.
      // The answer is copied here and run without the lock; a slow one would otherwise hold up the
      // next attempt's handler and Requests.
      std::lock_guard lk(mu_);
      seen_.push_back({ex.Method(), std::string(ex.req.target()), ex.Header("X-Burrowd-Epoch"),
                       ex.Header("X-Burrowd-ID"), ex.Header("Content-Type"), ex.req.body()});
      answer = answer_;
    }
    answer(ex);
  }
  std::mutex mu_;
  Answer answer_ = [](common::http::Exchange& ex) { ex.res.result(204); };
  std::vector<Seen> seen_;
  // Declared after the state that handle uses, so that state is built before the server and
  // destroyed after it.
  common::http::Server server_;
  std::thread serving_;
};

discovery::ClientAPI api(const std::string& base, common::Duration timeout = 2s, uint64_t retries = 8) {
  return discovery::ClientAPI(base, std::make_shared<discovery::RetryClient>(timeout, retries));
}

// Epoch 42 differs from the 7 that Register is answered with, which shows that later calls send
// the identity they are given.
const models::BurrowdIdentity kID{"box-1", 42};

}  // namespace

TEST(DiscoveryAPI, WireFormOfEveryCall) {
  FakeAPI fake;
  fake.SetAnswer([](common::http::Exchange& ex) {
    std::string op = ex.Method() + " " + std::string(ex.req.target());
    if (op == "POST /api/burrowd") {
      ex.res.result(200);
      ex.res.set("X-Burrowd-Epoch", "7");
    } else if (op == "POST /api/burrowd/heartbeat" || op == "POST /api/burrowd/connection") {
      ex.res.result(201);
      ex.res.body() = R"({"server_addr":"t:1","server_name":"t.example","extra":1})";
    } else if (op == "GET /api/burrowd/actions/connection-request") {
      ex.res.result(200);
    } else {
      ex.res.result(204);
    }
  });
  // The base has a path of its own, to check that /burrowd is appended to it.
  auto c = api(fake.Base() + "/api");
  Context ctx;
  EXPECT_EQ(c.Register(ctx, "box-1").value().Epoch, 7u);
  EXPECT_FALSE(c.Heartbeat(ctx, kID));
  auto conn = c.CreateConnection(ctx, kID).value();
  EXPECT_EQ(conn.ServerAddr, "t:1");
  EXPECT_EQ(conn.ServerName, "t.example");
  EXPECT_EQ(c.CreateConnectionSkipServer(ctx, kID, "a:1").value().ServerAddr, "t:1");
  EXPECT_FALSE(c.UpdateConnection(ctx, {kID, true}));
  EXPECT_FALSE(c.UpdateConnection(ctx, {kID, false}));
  EXPECT_FALSE(c.CheckConnectionExistence(ctx, kID));
  EXPECT_TRUE(c.ConnectionRequestExists(ctx, kID).value());
  EXPECT_FALSE(c.DeleteConnection(ctx, kID));
  EXPECT_FALSE(c.DeleteClient(ctx, kID));

  // Listed in the order of the calls above, since requests are compared by index. Registration has
  // no epoch to send, and a content type is expected only where there is a body.
  struct Want {
    std::string method, target, epoch, contentType, body;
  } want[] = {
      {"POST", "/api/burrowd", "", "", ""},
      {"POST", "/api/burrowd/heartbeat", "42", "", ""},
      {"POST", "/api/burrowd/connection", "42", "", ""},
      {"POST", "/api/burrowd/connection", "42", "application/json", R"({"skip_server_address":"a:1"})"},
      {"PATCH", "/api/burrowd/connection", "42", "application/json", R"({"is_active":true})"},
      {"PATCH", "/api/burrowd/connection", "42", "application/json", R"({"is_active":false})"},
      {"GET", "/api/burrowd/connection/exist", "42", "", ""},
      {"GET", "/api/burrowd/actions/connection-request", "42", "", ""},
      {"DELETE", "/api/burrowd/connection", "42", "", ""},
      {"DELETE", "/api/burrowd", "42", "", ""},
  };
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].target);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].id, "box-1");
    EXPECT_EQ(seen[i].epoch, want[i].epoch);
    EXPECT_EQ(seen[i].contentType, want[i].contentType);
    EXPECT_EQ(seen[i].body, want[i].body);
  }
}

TEST(DiscoveryAPI, StatusesAndBodies) {
  FakeAPI fake;
  unsigned status = 0;
  std::string epoch, body;
  // Captures by reference, so the loop below changes the answer by assigning the variables before
  // each call.
  fake.SetAnswer([&](common::http::Exchange& ex) {
    ex.res.result(status);
    if (!epoch.empty()) ex.res.set("X-Burrowd-Epoch", epoch);
    ex.res.body() = body;
  });
  auto c = api(fake.Base());
  Context ctx;
  struct Case {
    std::string name;
    unsigned status;
    std::string epoch, body;
    std::function<std::string()> call;  // "" on success, else the error text
    std::string want;
  } cases[] = {
      {"register takes the epoch whatever the status", 500, "42", "",
       [&] {
         // Yields the epoch itself on success, to show that a 500 carrying epoch 42 is accepted.
         auto r = c.Register(ctx, "b");
         return r ? std::to_string(r->Epoch) : r.error().Message();
       },
       "42"},
      {"register without epoch", 201, "", "",
       [&] {
         auto r = c.Register(ctx, "b");
         return r ? "ok" : r.error().Message();
       },
       "failed to parse epoch: strconv.ParseUint: parsing \"\": invalid syntax"},
      {"register with a signed epoch", 201, "+4", "",
       [&] {
         auto r = c.Register(ctx, "b");
         return r ? "ok" : r.error().Message();
       },
       "failed to parse epoch: strconv.ParseUint: parsing \"+4\": invalid syntax"},
      {"register beyond 64 bits", 201, "18446744073709551616", "",
       [&] {
         // The header holds 2^64, one more than fits in 64 bits, so only the last digit takes it
         // out of range.
         auto r = c.Register(ctx, "b");
         return r ? "ok" : r.error().Message();
       },
       "failed to parse epoch: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"create answered 200", 200, "", R"({"server_addr":"a:1","server_name":"n"})",
       [&] {
         auto r = c.CreateConnection(ctx, kID);
         return r ? "ok" : r.error().Message();
       },
       "unexected status code: 200"},
      {"create with only server_addr", 201, "", R"({"server_addr":"a:1"})",
       [&] {
         // The missing server_name is left empty rather than refused, hence nothing after the bar.
         auto r = c.CreateConnection(ctx, kID);
         return r ? r->ServerAddr + "|" + r->ServerName : "err";
       },
       "a:1|"},
      {"create with a body that is not JSON", 201, "", "nope",
       [&] {
         auto r = c.CreateConnection(ctx, kID);
         return r ? "ok" : r.error().Message();
       },
       "failed to unmarshal response: invalid JSON"},
      {"request exists 204", 204, "", "",
       [&] {
         auto r = c.ConnectionRequestExists(ctx, kID);
         return r ? (*r ? "true" : "false") : r.error().Message();
       },
       "false"},
      {"request exists 404", 404, "", "",
       [&] {
         auto r = c.ConnectionRequestExists(ctx, kID);
         return r ? "ok" : r.error().Message();
       },
       "unexected status code: 404"},
      {"heartbeat answered 204", 204, "", "",
       [&] {
         auto e = c.Heartbeat(ctx, kID);
         return e ? e.Message() : "ok";
       },
       "unexected status code: 204"},
      {"existence answered 404", 404, "", "",
       [&] {
         auto e = c.CheckConnectionExistence(ctx, kID);
         return e ? e.Message() : "ok";
       },
       "unexected status code: 404"},
      {"update answered 200", 200, "", "",
       [&] {
         auto e = c.UpdateConnection(ctx, {kID, true});
         return e ? e.Message() : "ok";
       },
       "unexected status code: 200"},
  };
  for (auto& cs : cases) {
    status = cs.status;
    epoch = cs.epoch;
    body = cs.body;
    EXPECT_EQ(cs.call(), cs.want) << cs.name;
  }
}

TEST(DiscoveryAPI, RetriesOnlyRetryableCallsAfterTransportFailures) {
  FakeAPI fake;
  std::atomic<int> calls{0};
  fake.SetAnswer([&](common::http::Exchange& ex) {
    // The first two attempts outlast the per-attempt limit.
    if (++calls <= 2) ex.ctx.WaitFor(1s);
    ex.res.result(201);
  });
  // The 200ms limit cuts off the answers that wait 1s. The third attempt is answered at once, so
  // the heartbeat succeeds after 3 requests.
  auto c = api(fake.Base(), 200ms);
  EXPECT_FALSE(c.Heartbeat(Context(), kID));
  EXPECT_EQ(fake.Requests().size(), 3u);

  // Starting the count again makes the next answer slow. Creating a connection is not retryable,
  // so its timeout ends the call and adds a single request, from 3 to 4.
  calls = 0;
  auto r = c.CreateConnection(Context(), kID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to do request: ")) << r.error().Message();
  EXPECT_EQ(fake.Requests().size(), 4u);

  // An HTTP answer is final, whatever its status.
  fake.SetAnswer([](common::http::Exchange& ex) { ex.res.result(503); });
  // DeleteClient is retryable, so a single added request shows that the status answer itself ended
  // the call.
  EXPECT_EQ(c.DeleteClient(Context(), kID).Message(), "unexected status code: 503");
  EXPECT_EQ(fake.Requests().size(), 5u);
}

TEST(DiscoveryAPI, GivesUpAfterRetryCountAndOnStop) {
  // Nothing listens here: every attempt fails at once.
  auto c = api("http://127.0.0.1:1", 1s, 2);
  auto start = common::Clock::now();
  auto err = c.Heartbeat(Context(), kID);
  EXPECT_TRUE(err.Message().starts_with("failed to do request: ")) << err.Message();
  // Two pauses: 100-200ms, then 200-400ms.
  EXPECT_GE(common::Clock::now() - start, 300ms);

  auto [ctx, cancel] = common::WithCancel(Context());
  // With 100 retries the pauses alone would take at least 97.5s (0.1 + 0.2 + 0.4 + 0.8 + 96 times
  // 1), so returning within 2s means that the stop ended the call.
  auto slow = api("http://127.0.0.1:1", 1s, 100);
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  start = common::Clock::now();
  EXPECT_TRUE(slow.DeleteConnection(ctx, kID));
  EXPECT_LT(common::Clock::now() - start, 2s);
  stopper.join();
}

TEST(DiscoveryAPI, BackoffGrowsWithinBounds) {
  discovery::RetryClient c(1s, 8);
  // The jitter is random and a single draw could hide a wrong range, so the draws are repeated.
  for (int i = 0; i < 50; ++i) {
    // Attempt 2 has a cap of 100ms * 4 = 400ms and waits between half of it and all of it. Attempt
    // 5 would reach 3200ms, so the 2s cap applies, as it does at attempt 30.
    for (auto [attempt, lo, hi] : {std::tuple{1, 100ms, 200ms}, std::tuple{2, 200ms, 400ms},
                                   std::tuple{5, 1000ms, 2000ms}, std::tuple{30, 1000ms, 2000ms}}) {
      auto d = c.Backoff(uint64_t(attempt));
      EXPECT_GE(d, lo) << attempt;
      EXPECT_LE(d, hi) << attempt;
    }
  }
}
