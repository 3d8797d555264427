// Helpers for the tests of the filesystem layer and the services above it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/log.h"
#include "common/uuid.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"
#include "tests/support/captured_log.h"
#include "tests/support/files.h"

namespace stowd::testing {

using testing_support::CapturedLog;
using testing_support::FastTempBase;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Runs a shell command; its exit status and standard output.
inline std::pair<int, std::string> RunShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs each work at once, on the caller's thread, and keeps its outcome.
class FakeTasks : public stowd::tasks::AsyncTask {
 public:
  std::string Do(std::function<common::Error()> work) override {
    std::string id = common::NewUUID();
    outcomes_[id] = work();
    return id;
  }
  // "done" or "error"; "" for an unknown id.
  std::string Status(const std::string& id) const {
    auto it = outcomes_.find(id);
    if (it == outcomes_.end()) return "";
    return it->second ? "error" : "done";
  }

 private:
  std::map<std::string, common::Error> outcomes_;
};

// A temporary disk published as /home, with the log and task registry the
// services under test are given.
// Sets the process's file mode mask for the life of the value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of whatever is at path (-1 when nothing is).
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

struct DiskFixture {
  TempDir disk;
  CapturedLog log{CapturedLog::Format::Json};
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<const path::Path> aliases = std::make_shared<path::Path>(*path::New({{"/home", disk.path()}}));
};

}  // namespace stowd::testing
