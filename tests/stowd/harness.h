// Starts the real tessora-devcloud and stowd for black-box tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "tests/support/process.h"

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

// A running stowd talking to the given user API address.
class Stowd {
 public:
  Stowd(const std::string& userAPI, std::vector<std::string> extraArgs = {});
  ~Stowd();
  testing_support::Process& Proc() { return *proc_; }
  uint16_t Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<testing_support::Process> proc_;
  uint16_t port_ = 0;
  std::string disk_;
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

}  // namespace stowd_blackbox
