/*
 * Tests the token cache of auth::Service against a fake checker that counts how often it is asked.
 * A second question to the checker shows that an answer was not cached or has been dropped; a
 * missing one shows that the cache replied or that callers shared one check. Concurrency is made
 * repeatable by holding the checker: a test starts its callers, waits until enough are in flight,
 * then releases them. Expiry is tested both with chosen times and with the real periodic sweep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "stowd/app/internal/auth/service.h"

using namespace std::chrono_literals;
using stowd::auth::Service;

namespace {

// A checker that counts calls per token and can hold them until released.
struct FakeChecker : stowd::auth::TokenChecker {
  enum class Answer { Valid, Invalid, Fail };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> calls;
  int inFlight = 0;
  bool held = false;
  Answer answer = Answer::Valid;

  common::Result<bool> CheckToken(const common::Context&, const std::string& token) override {
    std::unique_lock lk(mu);
    ++calls[token];
    // Counted and announced before the wait, so that WaitInFlight can see a call that is still
    // held. The wait gives up mu, which lets further calls enter meanwhile.
    ++inFlight;
    cv.notify_all();
    cv.wait(lk, [&] { return !held; });
    --inFlight;
    if (answer == Answer::Fail) return common::Fail(common::Error::New("failed to do request: timeout"));
    return answer == Answer::Valid;
  }
  int Calls(const std::string& token) {
    std::lock_guard lk(mu);
    return calls[token];
  }
  bool WaitInFlight(int n) {
    std::unique_lock lk(mu);
    // The time limit turns a call that never arrives into a failed expectation instead of a hang.
    return cv.wait_for(lk, 10s, [&] { return inFlight >= n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    held = false;
    // Several calls may be held at once, and WaitInFlight sleeps on the same cv, so one wake-up
    // would not be enough.
    cv.notify_all();
  }
};

std::shared_ptr<Service> newCache(std::shared_ptr<FakeChecker> checker, common::Duration ttl = 60s,
                                  common::Duration period = 70s) {
  return std::make_shared<Service>(
      Service::Deps{.validTokenTTL = ttl, .tokenTTLCheckPeriod = period, .checker = std::move(checker), .logger = {}});
}

}  // namespace

TEST(TokenCache, StoresOnlyPositiveAnswers) {
  struct Case {
    FakeChecker::Answer answer;
    bool wantErr;
    bool wantValid;
    // Two checks of one token reach the checker once if the first answer was stored, twice if it
    // was not.
    int callsAfterTwoChecks;
  } cases[] = {
      {FakeChecker::Answer::Valid, false, true, 1},
      {FakeChecker::Answer::Invalid, false, false, 2},
      {FakeChecker::Answer::Fail, true, false, 2},
  };
  for (const auto& c : cases) {
    auto checker = std::make_shared<FakeChecker>();
    checker->answer = c.answer;
    auto cache = newCache(checker);
    for (int i = 0; i < 2; ++i) {
      auto r = cache->CheckToken(common::Context(), "tok");
      ASSERT_EQ(!r, c.wantErr) << int(c.answer);
      if (r) {
        EXPECT_EQ(*r, c.wantValid) << int(c.answer);
      }
    }
    EXPECT_EQ(checker->Calls("tok"), c.callsAfterTwoChecks) << int(c.answer);
  }
}

TEST(TokenCache, ConcurrentChecksOfOneNewTokenAskOnce) {
  auto checker = std::make_shared<FakeChecker>();
  checker->held = true;
  auto cache = newCache(checker);
  auto first = std::async(std::launch::async, [&] { return cache->CheckToken(common::Context(), "tok"); });
  ASSERT_TRUE(checker->WaitInFlight(1));
  std::vector<std::future<common::Result<bool>>> others;
  for (int i = 0; i < 3; ++i)
    others.push_back(std::async(std::launch::async, [&] { return cache->CheckToken(common::Context(), "tok"); }));
  // Give the late callers time to join the running check. A late caller that
  // misses it finds the cached answer instead, so this cannot fail falsely.
  std::this_thread::sleep_for(100ms);
  checker->Release();
  auto r = first.get();
  ASSERT_TRUE(r && *r);
  for (auto& f : others) {
    auto o = f.get();
    ASSERT_TRUE(o && *o);
  }
  EXPECT_EQ(checker->Calls("tok"), 1);
}

TEST(TokenCache, DifferentTokensAreAskedInParallel) {
  auto checker = std::make_shared<FakeChecker>();
  checker->held = true;
  auto cache = newCache(checker);
  auto a = std::async(std::launch::async, [&] { return cache->CheckToken(common::Context(), "a"); });
  auto b = std::async(std::launch::async, [&] { return cache->CheckToken(common::Context(), "b"); });
  // EXPECT rather than ASSERT: the test must go on to Release, or the destructors of the two
  // futures would wait for held calls forever.
  EXPECT_TRUE(checker->WaitInFlight(2));
  checker->Release();
  EXPECT_TRUE(a.get().value());
  EXPECT_TRUE(b.get().value());
}

TEST(TokenCache, SweepDropsAnswersOlderThanTTL) {
  auto checker = std::make_shared<FakeChecker>();
  auto cache = newCache(checker, 60s);
  // The answer is stored at some moment between before and after. A sweep at before + 60s thus
  // finds it at most 60 s old, and one at after + 60s + 1ms finds it at least 1 ms too old,
  // however slowly the test runs.
  auto before = common::Clock::now();
  ASSERT_TRUE(cache->CheckToken(common::Context(), "tok").value());
  auto after = common::Clock::now();

  cache->cleanExpiredTokens(before + 60s);  // exactly TTL old at most: kept
  ASSERT_TRUE(cache->CheckToken(common::Context(), "tok").value());
  EXPECT_EQ(checker->Calls("tok"), 1);

  cache->cleanExpiredTokens(after + 60s + 1ms);  // older than TTL: dropped, asked again
  ASSERT_TRUE(cache->CheckToken(common::Context(), "tok").value());
  EXPECT_EQ(checker->Calls("tok"), 2);
}

TEST(TokenCache, SweeperRunsPeriodicallyAndStopsOnSignal) {
  auto checker = std::make_shared<FakeChecker>();
  auto cache = newCache(checker, 1ms, 20ms);
  auto [stop, cancel] = common::WithCancel(common::Context());
  // The init capture gives the sweeper its own copy of the context.
  auto sweeper = std::async(std::launch::async, [&, stop = stop] { cache->StartPeriodicTTLCheck(stop); });
  ASSERT_TRUE(cache->CheckToken(common::Context(), "tok").value());
  auto deadline = common::Clock::now() + 10s;
  // This thread alone asks, and it stops as soon as a second question has been counted, so the
  // count cannot run past 2.
  while (checker->Calls("tok") < 2 && common::Clock::now() < deadline) {
    ASSERT_TRUE(cache->CheckToken(common::Context(), "tok").value());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(checker->Calls("tok"), 2) << "the sweeper never dropped the answer";
  // Must come before the test ends, since the destructor of the std::async future waits for the
  // sweeper to return.
  cancel();
  EXPECT_EQ(sweeper.wait_for(10s), std::future_status::ready);
}
