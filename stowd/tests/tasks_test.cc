/*
 * Tests the background task registry: Do starts a function and returns an id at once, TaskStatus
 * reports its state by that id, and cleanup or the Run loop removes finished entries once their
 * time to live is over. Tasks that must stay unfinished wait on a promise, which lets a test look
 * at the in-progress state without relying on timing. The last test calls the HTTP handler
 * directly on an exchange object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/uuid.h"
#include "stowd/app/internal/tasks/task.h"
#include "stowd/app/internal/transport/web/task_handler.h"

using namespace std::chrono_literals;
using stowd::tasks::Service;

namespace {

// Polls until the task is no longer in progress.
std::optional<std::string> finalStatus(Service& s, const std::string& id) {
  auto deadline = common::Clock::now() + 10s;
  for (;;) {
    auto st = s.TaskStatus(id);
    // Returns the last status seen when the ten seconds are up, so a stuck task fails the caller's
    // comparison and does not hang the test.
    if (!st || *st != "in-progress" || common::Clock::now() > deadline) return st;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

TEST(TaskRegistry, OutcomeBecomesStatus) {
  Service s({.taskTTL = 10min, .checkTaskPeriod = 10min, .logger = common::Logger()});
  std::promise<void> gate;
  // A shared future can be copied along with the closure that waits on it; a plain future could
  // only be moved.
  auto gateFuture = gate.get_future().share();
  std::string running = s.Do([gateFuture] {
    gateFuture.wait();
    return common::Error();
  });
  std::string ok = s.Do([] { return common::Error(); });
  std::string failed = s.Do([] { return common::Error::New("disk full"); });

  EXPECT_TRUE(common::IsUUID(running));
  EXPECT_NE(ok, failed);
  EXPECT_EQ(s.TaskStatus(running), "in-progress");
  EXPECT_EQ(finalStatus(s, ok), "done");
  EXPECT_EQ(finalStatus(s, failed), "error");
  EXPECT_EQ(s.TaskStatus(common::NewUUID()), std::nullopt);
  gate.set_value();
  EXPECT_EQ(finalStatus(s, running), "done");
}

TEST(TaskRegistry, CleanupDropsOnlyExpiredFinishedTasks) {
  Service s({.taskTTL = 1min, .checkTaskPeriod = 10min, .logger = common::Logger()});
  std::promise<void> gate;
  auto gateFuture = gate.get_future().share();
  std::string running = s.Do([gateFuture] {
    gateFuture.wait();
    return common::Error();
  });
  std::string finished = s.Do([] { return common::Error(); });
  ASSERT_EQ(finalStatus(s, finished), "done");
  // Read after the task was seen as done, so it is no earlier than the task's own finish time, and
  // adding one full TTL is sure to expire it.
  auto finishedBy = common::Clock::now();

  s.cleanup(finishedBy);
  EXPECT_EQ(s.TaskStatus(finished), "done");
  s.cleanup(finishedBy + 1min);  // updated + TTL is not later than now
  EXPECT_EQ(s.TaskStatus(finished), std::nullopt);
  // Far past the TTL, yet the running task stays: age does not remove unfinished work.
  s.cleanup(finishedBy + 24h);
  EXPECT_EQ(s.TaskStatus(running), "in-progress");
  gate.set_value();
}

TEST(TaskRegistry, RunSweepsAndWaitsForRunningWork) {
  Service s({.taskTTL = 1ms, .checkTaskPeriod = 10ms, .logger = common::Logger()});
  auto [stop, cancel] = common::WithCancel(common::Context());
  auto run = std::async(std::launch::async, [&s, stop = stop] { s.Run(stop); });

  std::string finished = s.Do([] { return common::Error(); });
  auto deadline = common::Clock::now() + 10s;
  while (s.TaskStatus(finished) && common::Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(s.TaskStatus(finished), std::nullopt) << "the sweeper never removed the finished task";

  std::promise<void> gate;
  std::atomic<bool> workEnded{false};
  s.Do([&, g = gate.get_future().share()] {
    g.wait();
    workEnded = true;
    return common::Error();
  });
  // Cancelled while the task still waits on the gate, so Run has to stay until the gate opens
  // below.
  cancel();
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << "Run returned while work was running";
  gate.set_value();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(workEnded);
}

TEST(TaskHandler, StatusRoute) {
  auto s = std::make_shared<Service>(
      Service::Deps{.taskTTL = 10min, .checkTaskPeriod = 10min, .logger = common::Logger()});
  std::string done = s->Do([] { return common::Error(); });
  ASSERT_EQ(finalStatus(*s, done), "done");
  std::string upper = done;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    // The upper-case id is still a well-formed UUID, hence 404 where "abc" gets 400.
    std::string id;
    unsigned status;
    std::string body;
  } cases[] = {
      {done, 200, "{\"status\":\"done\"}\n"},
      {"abc", 400, ""},
      {common::NewUUID(), 404, ""},
      {upper, 404, ""},  // looked up as sent
  };
  stowd::web::taskHandler h{s};
  for (const auto& c : cases) {
    common::http::Exchange ex;
    // Sets the route parameter by hand, as no router runs here.
    ex.params["id"] = c.id;
    h.taskStatus(ex);
    EXPECT_EQ(ex.res.result_int(), c.status) << c.id;
    EXPECT_EQ(ex.res.body(), c.body) << c.id;
    EXPECT_EQ(ex.res[boost::beast::http::field::content_type], c.status == 200 ? "application/json" : "") << c.id;
  }
}
