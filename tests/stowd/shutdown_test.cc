// Orderly stop of stowd on SIGINT and SIGTERM while a request is running.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/uuid.h"
#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using namespace stowd_blackbox;

TEST(StowdShutdown, SignalDrainsRunningRequestAndStopsInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    DevCloud cloud;
    Stowd server(cloud.Base(), {"-parcelo-timeout", "20s"});
    ASSERT_TRUE(server.Proc().WaitForOutput("Starting http_api server", 10s));

    // The token check of a new token holds the request open at the stand-in.
    cloud.SetFaults(0, 1500);
    auto reply = std::async(std::launch::async, [&] {
      return Call("GET", server.URL("/task/" + common::NewUUID()), {{"X-Box-Api-Token", kAPIToken}});
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cloud.TokenChecks() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(cloud.TokenChecks(), 1u);

    server.Proc().Signal(sig);
    ASSERT_TRUE(server.Proc().WaitForOutput("app ctx is done, stopping", 10s));
    server.Proc().Signal(sig);  // must not cut the drain short

    EXPECT_EQ(reply.get().status, 404);
    EXPECT_EQ(server.Proc().Wait(20s), 0);

    std::vector<std::string> msgs;
    for (const auto& line : Lines(server.Proc().Stdout())) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_TRUE(j.contains("time") && j.contains("level") && j.contains("version")) << line;
      msgs.push_back(j.value("msg", ""));
      if (msgs.back() == "Starting http_api server") {
        EXPECT_EQ(j.value("addr", ""), ":" + std::to_string(server.Port()));
      }
    }
    auto pos = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    long n = long(msgs.size());
    ASSERT_GT(n, 0);
    // The jobs start together, so the others' start lines may come first.
    EXPECT_LT(pos("Starting http_api server"), pos("app ctx is done, stopping"));
    // Every job sees the signal at once, so their lines come in no fixed order.
    for (const char* stopLine :
         {"app ctx is done, stopping", "http server ctx is done, stopping", "http server is stopped",
          "tasks ctx is done, stopping...", "session cleaning stopped"}) {
      EXPECT_LT(pos(stopLine), n) << stopLine;
    }
    EXPECT_LT(pos("http server ctx is done, stopping"), pos("http server is stopped"));
    EXPECT_EQ(msgs.back(), "app shutdown is complete");
    EXPECT_EQ(server.Proc().Stderr(), "");
  }
}
