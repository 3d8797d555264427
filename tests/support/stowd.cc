/*
 * Drives the stowd program as a separate process, next to a tessora-devcloud process that plays
 * the user API for it. A DevCloud is started first, since a Stowd needs that API's URL on its
 * command line; tests then talk to both over HTTP through Call. Problems in these helpers are
 * mostly reported as non-fatal test failures, so they still return a value and the test goes on.
 */
#include "tests/support/stowd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"

using namespace std::chrono_literals;
using testing_support::BuiltProgram;
using testing_support::Process;

namespace stowd_blackbox {

DevCloud::DevCloud() {
  // proc_ is filled even when the start fails, so its error output can be shown below.
  base_ = testing_support::StartDevCloud(proc_, {"-box-id", kBoxID, "-box-token", kBoxToken, "-api-token", kAPIToken});
  if (base_.empty()) ADD_FAILURE() << "tessora-devcloud did not start: " << proc_->Stderr();
}

uint64_t DevCloud::TokenChecks() const {
  auto r = Call("GET", base_ + "/_test/userapi/stats");
  // With exceptions turned off, a body that isn't JSON parses to a discarded value, which is not
  // an object and so counts as 0 checks.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("token_checks", uint64_t(0)) : 0;
}

void DevCloud::SetFaults(unsigned status, int delayMs) const {
  auto r = Call("PUT", base_ + "/_test/userapi/faults", {},
                nlohmann::json{{"status", status}, {"delay_ms", delayMs}}.dump());
  EXPECT_EQ(r.status, 204);
}

std::string DevCloud::NewAPIToken() const {
  // The counter is shared by all DevCloud objects of the test program, so no token is handed out
  // twice in one run.
  static int n = 0;
  std::string token = "api-token-fresh-" + std::to_string(++n);
  auto r = Call("POST", base_ + "/_test/userapi/api-tokens", {},
                nlohmann::json{{"box_id", kBoxID}, {"api_token", token}}.dump());
  EXPECT_EQ(r.status, 204);
  return token;
}

Stowd::Stowd(const std::string& userAPI, std::vector<std::string> extraArgs, StowdSetup setup) {
  port_ = testing_support::FreePort();
  disk_ = setup.disk;
  tmpDir_ = setup.tmpDir;
  // The pairs hold pointers to the members, so a folder made here is written back into disk_ or
  // tmpDir_. Folders the caller named are left out of owned_ and outlive this object.
  for (auto [dir, prefix] : {std::pair{&disk_, "disk"}, std::pair{&tmpDir_, "stowd-tmp"}}) {
    if (!dir->empty()) continue;
    owned_.push_back(std::make_unique<testing_support::TempDir>(prefix));
    *dir = owned_.back()->path();
  }
  std::vector<std::string> args = {"-port",        std::to_string(port_),
                                   "-box-id",      kBoxID,
                                   "-parcelo-url", userAPI,
                                   "-alias",       "/home",
                                   "-disk",        disk_,
                                   "-tmp-dir",     tmpDir_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto env = setup.env;
  // Set last, so it replaces a BOX_TOKEN that came with setup.env.
  env["BOX_TOKEN"] = kBoxToken;
  proc_ = std::make_unique<Process>(BuiltProgram("stowd/stowd"),
                                    Process::Options{.args = args, .env = env, .unsetEnv = {}, .cwd = ""});
  if (!testing_support::WaitForPort(port_, 20s))
    ADD_FAILURE() << "stowd did not start: " << proc_->Stdout() << proc_->Stderr();
}

// Ends the process before the folders in owned_ are removed, so that it can't write into them
// during the removal.
Stowd::~Stowd() { proc_.reset(); }

common::HttpResponse Call(const std::string& method, const std::string& url, const common::Headers& headers,
                          const std::string& body) {
  common::HttpRequest req{.method = method, .url = url, .headers = headers, .body = body};
  auto r = common::HttpClient(30s).Do(common::Context(), req);
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().Message();
    return {};
  }
  return *r;
}

Finished RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Process p(BuiltProgram("stowd/stowd"), Process::Options{.args = args, .env = env, .unsetEnv = {}, .cwd = ""});
  auto st = p.Wait(20s);
  if (!st) ADD_FAILURE() << "stowd did not end by itself";
  // -1 stands for a timeout, as a real status is never negative. A program still running is killed
  // when p goes out of scope, after its output has been read.
  return Finished{st.value_or(-1), p.Stdout(), p.Stderr()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\nb\n" gives "a" and "b", without an empty last entry; a last line lacking its newline is
  // still kept.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Finished RunShell(const std::string& command, const std::map<std::string, std::string>& env) {
  Process p("/bin/sh", Process::Options{.args = {"-c", command}, .env = env, .unsetEnv = {}, .cwd = ""});
  auto st = p.Wait(60s);
  if (!st) ADD_FAILURE() << "did not end: " << command;
  return Finished{st.value_or(-1), p.Stdout(), p.Stderr()};
}

std::string B64(const std::string& bytes) { return common::Base64Encode(bytes); }

// Polls the task and notes its status only when it differs from the one before: in-progress,
// in-progress, done gives {"in-progress", "done"}. Anything but "in-progress" ends the loop, so
// after 60 s without an end the last entry is still "in-progress".
std::vector<std::string> FollowTask(const Stowd& server, const std::string& token, const std::string& id) {
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Call("GET", server.URL("/task/" + id), {{"X-Box-Api-Token", token}});
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // A reply other than 200, or one that isn't a JSON object, is noted by its code, such as "HTTP
    // 404". An object without a status gives "?".
    std::string status = r.status == 200 && j.is_object() ? j.value("status", "?") : "HTTP " + std::to_string(r.status);
    if (seen.empty() || seen.back() != status) seen.push_back(status);
    if (status != "in-progress") break;
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

}  // namespace stowd_blackbox
