/*
 * Runs the two programs under test as child processes and talks to them over HTTP. A DevCloud
 * comes first, because its base address is handed to Stowd as the user API; both constructors wait
 * for their program to come up, so requests can follow at once. Failures are recorded without
 * ending the test, and callers then get empty or default values.
 */
#include "tests/stowd/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace std::chrono_literals;
using testing_support::BuiltProgram;
using testing_support::Process;

namespace stowd_blackbox {

DevCloud::DevCloud() {
  // Port 0 lets the system choose free ports, so the real address has to be read back from the
  // output below.
  proc_ = std::make_unique<Process>(
      BuiltProgram("devcloud/tessora-devcloud"),
      Process::Options{.args = {"-port", "0", "-discovery-port", "0", "-ui-port", "0", "-box-id", kBoxID,
                                "-box-token", kBoxToken, "-api-token", kAPIToken},
                       .env = {},
                       .unsetEnv = {},
                       .cwd = ""});
  const std::string marker = "listening on ";
  if (!proc_->WaitForOutput(marker, 20s)) {
    ADD_FAILURE() << "tessora-devcloud did not start: " << proc_->Stderr();
    // base_ stays empty here.
    return;
  }
  std::string out = proc_->Stdout();
  size_t at = out.find(marker) + marker.size();
  base_ = out.substr(at, out.find('\n', at) - at);
}

uint64_t DevCloud::TokenChecks() const {
  auto r = Call("GET", base_ + "/_test/userapi/stats");
  // With exceptions off, a malformed body parses to a discarded value, which is no object and so
  // counts as 0 checks.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("token_checks", uint64_t(0)) : 0;
}

void DevCloud::SetFaults(unsigned status, int delayMs) const {
  auto r = Call("PUT", base_ + "/_test/userapi/faults",
                {}, nlohmann::json{{"status", status}, {"delay_ms", delayMs}}.dump());
  EXPECT_EQ(r.status, 204);
}

std::string DevCloud::NewAPIToken() const {
  // Static, so tokens differ between DevCloud instances in one test process too.
  static int n = 0;
  std::string token = "api-token-fresh-" + std::to_string(++n);
  auto r = Call("POST", base_ + "/_test/userapi/api-tokens", {},
                nlohmann::json{{"box_id", kBoxID}, {"api_token", token}}.dump());
  EXPECT_EQ(r.status, 204);
  return token;
}

Stowd::Stowd(const std::string& userAPI, std::vector<std::string> extraArgs) {
  port_ = testing_support::FreePort();
  disk_ = testing_support::TempDir("disk");
  std::vector<std::string> args = {"-port", std::to_string(port_), "-box-id", kBoxID, "-parcelo-url", userAPI,
                                   "-alias", "/home", "-disk", disk_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<Process>(BuiltProgram("stowd/stowd"),
                                    Process::Options{.args = args, .env = {{"BOX_TOKEN", kBoxToken}}, .unsetEnv = {}, .cwd = ""});
  // Tests may send requests as soon as the constructor returns.
  if (!testing_support::WaitForPort(port_, 20s))
    ADD_FAILURE() << "stowd did not start: " << proc_->Stdout() << proc_->Stderr();
}

Stowd::~Stowd() {
  // Lets go of the process before its disk directory is deleted.
  proc_.reset();
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception, which would terminate the
  // program if it left a destructor.
  std::filesystem::remove_all(disk_, ec);
}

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
  return Finished{st.value_or(-1), p.Stdout(), p.Stderr()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace stowd_blackbox
