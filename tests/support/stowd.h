// Starts the real tessora-devcloud and stowd for black-box tests, plus the
// small helpers those tests share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "tests/support/process.h"
#include "tests/support/reference_codec.h"

namespace stowd_blackbox {

inline const std::string kBoxID = "5d0c3f5e-8a5b-4c61-9d36-0f6b2d1f0a11";
inline const std::string kBoxToken = "box-token-1";
inline const std::string kAPIToken = "api-token-1";

// The stand-in user API with one box and one API token.
class DevCloud {
 public:
  DevCloud();
  const std::string& Base() const { return base_; }
  uint64_t TokenChecks() const;
  // status 0: answer normally.
  void SetFaults(unsigned status, int delayMs) const;
  // Issues a fresh API token for the box and returns it.
  std::string NewAPIToken() const;

 private:
  std::unique_ptr<testing_support::Process> proc_;
  std::string base_;
};

// Where a stowd keeps its files. Empty folders are made fresh and removed
// with the server; given ones are left alone (a restart reuses them).
struct StowdSetup {
  std::map<std::string, std::string> env;  // besides BOX_TOKEN, e.g. DISK_PASSWORD
  std::string disk;
  std::string tmpDir;
};

// A running stowd talking to the given user API address.
class Stowd {
 public:
  Stowd(const std::string& userAPI, std::vector<std::string> extraArgs = {}, StowdSetup setup = {});
  ~Stowd();
  testing_support::Process& Proc() { return *proc_; }
  uint16_t Port() const { return port_; }
  const std::string& Disk() const { return disk_; }
  const std::string& TmpDir() const { return tmpDir_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<testing_support::Process> proc_;
  uint16_t port_ = 0;
  std::string disk_, tmpDir_;
  std::vector<std::unique_ptr<testing_support::TempDir>> owned_;
};

// One request; fails the test on a transport error.
common::HttpResponse Call(const std::string& method, const std::string& url, const common::Headers& headers = {},
                          const std::string& body = "");

// Runs stowd with args until it exits by itself.
struct Finished {
  int status;
  std::string out, err;
};
Finished RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

std::vector<std::string> Lines(const std::string& text);

// Runs a shell command line until it ends (at most a minute).
Finished RunShell(const std::string& command, const std::map<std::string, std::string>& env = {});

using testing_support::ReferenceCodecPath;

using testing_support::ReadFile;
using testing_support::WriteFile;

// Standard base64, as clients send paths and IVs.
std::string B64(const std::string& bytes);

// Polls "GET /task/{id}" until the status is no longer "in-progress" (at
// most 60 s); every status seen, in order, without repeats.
std::vector<std::string> FollowTask(const Stowd& server, const std::string& token, const std::string& id);

}  // namespace stowd_blackbox
