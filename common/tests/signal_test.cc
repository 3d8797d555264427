// The stop signal, in a test program of its own: the signals are blocked
// before main, as the programs do first thing in theirs.
#include "common/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const bool blockedBeforeMain = (common::BlockStopSignals(), true);

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// True once sig is no longer pending (a watcher took it), false after 10 s.
bool taken(int sig) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pending(sig)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SignalContext, EachStopSignalFiresTheContextAndRepeatsAreSwallowed) {
  ASSERT_TRUE(blockedBeforeMain);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    common::SignalContext stop({SIGINT, SIGTERM});
    EXPECT_FALSE(stop.Ctx().WaitFor(20ms));
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(stop.Ctx().WaitFor(10s));
    // A second Ctrl+C during the shutdown neither ends the process nor stays
    // behind for later.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(taken(sig));
  }
}

TEST(SignalContext, TeardownWakesTheWatcherWithOrWithoutASignalInFlight) {
  for (int i = 0; i < 200; ++i) {
    common::SignalContext stop({SIGINT, SIGTERM});
    if (i % 2) kill(getpid(), SIGTERM);
  }
  // A signal sent into the last teardown may be left pending; the next
  // watcher takes it.
  common::SignalContext stop({SIGINT, SIGTERM});
  EXPECT_TRUE(taken(SIGTERM));
}

TEST(SignalContext, SignalAfterTeardownStaysPendingInsteadOfEndingTheProcess) {
  { common::SignalContext stop({SIGINT}); }
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(pending(SIGINT));
  common::SignalContext next({SIGINT});
  EXPECT_TRUE(next.Ctx().WaitFor(10s));
}

}  // namespace
