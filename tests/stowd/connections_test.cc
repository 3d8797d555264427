// What stowd's connections cost an unauthenticated or slow client, seen from
// outside: refused bodies are never read, a slow token check holds up no one
// else, oversized heads and excess connections are answered and survived.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "tests/support/raw_conn.h"
#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using testing_support::RawConn;
using namespace stowd_blackbox;

namespace {

long healthStatus(const Stowd& s) { return Call("GET", s.URL("/health")).status; }

}  // namespace

TEST(StowdConnections, TokenIsCheckedBeforeTheBody) {
  DevCloud cloud;
  Stowd stowd(cloud.Base());
  const std::string upload = "PATCH /files/" + common::NewUUID() +
                             " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                             "Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n"
                             "Content-Length: 10485760\r\n";
  {
    RawConn c(stowd.Port());
    c.Send(upload + "Expect: 100-continue\r\n\r\n");
    std::string out = c.ReadToEnd();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403 ")) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  }
  {
    // With a valid token the client is told to go on.
    RawConn c(stowd.Port());
    c.Send(upload + "X-Box-Api-Token: " + kAPIToken + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    // An over-long header field is answered, and stowd goes on.
    RawConn c(stowd.Port());
    c.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 431 "));
  }
  EXPECT_EQ(healthStatus(stowd), 200);
}

TEST(StowdConnections, SlowTokenCheckHoldsUpNoOneElse) {
  DevCloud cloud;
  Stowd stowd(cloud.Base(), {"-parcelo-timeout", "20s"});
  const std::string task = "/task/" + common::NewUUID();
  ASSERT_EQ(Call("GET", stowd.URL(task), {{"X-Box-Api-Token", kAPIToken}}).status, 404);  // now cached
  std::string fresh = cloud.NewAPIToken();
  cloud.SetFaults(0, 5000);
  auto slow = std::async(std::launch::async, [&] {
    return Call("GET", stowd.URL(task), {{"X-Box-Api-Token", fresh}});
  });
  while (cloud.TokenChecks() < 2) std::this_thread::sleep_for(10ms);  // the slow check is under way
  EXPECT_EQ(healthStatus(stowd), 200);
  EXPECT_EQ(Call("GET", stowd.URL(task), {{"X-Box-Api-Token", kAPIToken}}).status, 404);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the user API was not slow";
  EXPECT_EQ(slow.get().status, 404);
}

TEST(StowdConnections, CapFromTheEnvironmentRefusesAndRecovers) {
  DevCloud cloud;
  Stowd stowd(cloud.Base(), {}, StowdSetup{.env = {{"STOWD_MAX_CONNECTIONS", "2"}}, .disk = "", .tmpDir = ""});
  // Idle connections fill the cap once stowd has taken them (which of them it
  // takes depends on when it has let go of its own start-up check's).
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<RawConn>(stowd.Port()));
  std::string refused;
  for (int i = 0; i < 100 && !refused.starts_with("HTTP/1.1 503 "); ++i) {
    RawConn c(stowd.Port());
    c.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    refused = c.ReadToEnd();
    if (!refused.starts_with("HTTP/1.1 503 ")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.ends_with("too many connections\n")) << refused;
  idle.clear();
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    RawConn c(stowd.Port());
    c.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    status = c.ReadToEnd().starts_with("HTTP/1.1 200 ") ? 200 : 0;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << "a freed place was never given again";
}

TEST(StowdConnections, IdleConnectionsFromOneAddressLockNoOneElseOut) {
  DevCloud cloud;
  Stowd stowd(cloud.Base());
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1030; ++i) idle.push_back(std::make_unique<RawConn>(stowd.Port(), "127.0.0.1"));
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Once stowd has taken what it takes of them, that address is refused.
  std::string refused;
  for (int i = 0; i < 200 && !refused.starts_with("HTTP/1.1 503 "); ++i) {
    RawConn c(stowd.Port(), "127.0.0.1");
    c.Send(health);
    refused = c.ReadToEnd();
    if (!refused.starts_with("HTTP/1.1 503 ")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;

  auto start = std::chrono::steady_clock::now();
  RawConn other(stowd.Port(), "127.0.0.2");
  other.Send(health);
  std::string out = other.ReadToEnd();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Connections that never send a request head are closed within seconds.
  EXPECT_EQ(idle.front()->ReadToEnd(), "");
}

namespace {

double rssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

}  // namespace

TEST(StowdConnections, UnreadDownloadsHoldBoundedMemory) {
  // A sanitizer's allocator keeps what was freed: resident memory says nothing.
  if (testing_support::kSanitized) GTEST_SKIP() << "resident memory is the sanitizer's under sanitizers";
  constexpr size_t kRange = (size_t(10) << 20) - 1;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  for (const Case& c : {Case{"plain", {}}, Case{"encrypted", {{"DISK_PASSWORD", "secret"}}}}) {
    SCOPED_TRACE(c.name);
    DevCloud cloud;
    Stowd stowd(cloud.Base(), {}, StowdSetup{.env = c.env, .disk = "", .tmpDir = ""});
    {
      std::ofstream big(stowd.Disk() + "/big.bin");
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) big << block;
    }
    const double start = rssMiB(stowd.Proc().Pid());
    std::vector<std::unique_ptr<RawConn>> clients;
    double peak = start;
    for (int i = 0; i < 300; ++i) {
      size_t first = size_t(i % 50) << 20;
      clients.push_back(std::make_unique<RawConn>(stowd.Port()));
      clients.back()->Send("GET /download HTTP/1.1\r\nHost: x\r\nX-Box-Api-Token: " + std::string(kAPIToken) +
                           "\r\nx-file-path: L2hvbWUvYmlnLmJpbg==\r\nX-Initialization-Vector: " +
                           "AAAAAAAAAAAAAAAAAAAAAA==\r\nrange: bytes=" + std::to_string(first) + "-" +
                           std::to_string(first + kRange - 1) + "\r\n\r\n");
      peak = std::max(peak, rssMiB(stowd.Proc().Pid()));
    }
    for (int i = 0; i < 50; ++i) {
      peak = std::max(peak, rssMiB(stowd.Proc().Pid()));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(peak, 400) << "started at " << start;
    clients.clear();
    // Encoded chunks still being made when their clients left are finished
    // first: a busy machine gets longer.
    auto deadline = std::chrono::steady_clock::now() + (c.env.empty() ? 10s : 30s);
    while (rssMiB(stowd.Proc().Pid()) > start + 64 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_LE(rssMiB(stowd.Proc().Pid()), start + 64) << "peak " << peak;
  }
}
