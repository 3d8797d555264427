/*
 * Exercises cancellation and the helpers built on it with real threads and short sleeps. Contexts
 * are chained and fired by hand or by deadline, and the tests watch how this reaches children,
 * callbacks and waiters. Atomic counters record what ran. Upper waits are generous, so a slow
 * machine delays a test rather than failing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/context.h"
#include "common/heap_trimmer.h"
#include "common/sync.h"

using namespace common;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  EXPECT_TRUE(parent.Done());
  cancelParent();  // twice is harmless
}

TEST(Context, DeadlineFiresAndChildKeepsEarlierDeadline) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // The child asks for 10 s but gets its parent's 30 ms, so the 5 s wait below ends early with
  // true.
  auto [child, cancelChild] = WithTimeout(ctx, 10s);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(Context, CallbacksRunOnceAndUnregister) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0};
  auto kept = ctx.OnDone([&] { ++ran; });
  {
    // Leaving this block unregisters the callback before cancel; otherwise ran would reach 101.
    auto dropped = ctx.OnDone([&] { ran += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  auto late = ctx.OnDone([&] { ran += 10; });  // already fired: runs at once
  EXPECT_EQ(ran.load(), 11);
}

TEST(Context, ParentCancelledFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(ctx);
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(child.WaitFor(5s));
  t.join();
  EXPECT_FALSE(SleepFor(child, 1s));
}

TEST(Sync, SingleFlightMergesConcurrentCalls) {
  SingleFlight<bool> sf;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto out = sf.Do("token", [&] {
        ++calls;
        while (!release) std::this_thread::sleep_for(1ms);
        return Result<bool>(true);
      });
      if (out && *out) ++ok;
    });
  }
  // Gives all eight threads time to reach Do while the first call is held. One arriving after the
  // release would start a second call.
  std::this_thread::sleep_for(50ms);
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ok.load(), 8);
  // A later call runs again.
  auto again = sf.Do("token", [&] {
    ++calls;
    return Result<bool>(Fail(Error::New("down")));
  });
  EXPECT_FALSE(again);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Sync, TaskGroupFirstFailureCancelsOthers) {
  TaskGroup g;
  const Error boom = Error::New("boom");
  std::atomic<bool> sawCancel{false};
  // This task returns no error itself, so boom is the only candidate for the group's result. Wait
  // joins both threads, which makes sawCancel final before it is read.
  g.Go([&] {
    sawCancel = g.Ctx().WaitFor(5s);
    return Error();
  });
  g.Go([&] { return boom; });
  EXPECT_TRUE(Is(g.Wait(), boom));
  EXPECT_TRUE(sawCancel.load());
}

TEST(Sync, TickerFirstTickAfterOnePeriodAndStops) {
  auto start = Clock::now();
  Ticker t(40ms);
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(Clock::now() - start, 40ms);
  cancel();
  EXPECT_FALSE(t.Wait(ctx));
  ConcurrentSet set;
  EXPECT_TRUE(set.AddIfAbsent("a"));
  EXPECT_FALSE(set.AddIfAbsent("a"));
  set.Remove("a");
  EXPECT_TRUE(set.AddIfAbsent("a"));
}

TEST(HeapTrimmer, TrimsOnceAfterEachBurstNeverDuringOne) {
  using namespace std::chrono_literals;
  std::atomic<int> trims{0};
  // Declared after trims, which its callback writes, so it is destroyed first.
  common::HeapTrimmer trimmer(50ms, [&] { ++trims; });
  auto waitTrims = [&](int n) {
    // Polls for at most 500 times 10 ms, then returns the count reached, so a missing trim fails
    // instead of hanging.
    for (int i = 0; i < 500 && trims < n; ++i) std::this_thread::sleep_for(10ms);
    return trims.load();
  };
  {
    common::HeapTrimmer::Scope a(trimmer);
    { common::HeapTrimmer::Scope b(trimmer); }
    // Scope b has ended but a is still open, so four times the 50 ms delay must pass without a
    // trim.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trims, 0) << "trimmed while work was running";
  }
  EXPECT_EQ(waitTrims(1), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trims, 1) << "trimmed again without new work";
  { common::HeapTrimmer::Scope c(trimmer); }
  EXPECT_EQ(waitTrims(2), 2);
}
