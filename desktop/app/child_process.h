// The operating-system side of running a child program: the one place that
// spawns, waits for and kills processes, so that another platform only has
// to provide this file's functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace desktop::app {

// A file that a child's standard output and error are connected to.
class ChildLogFile {
 public:
  // Opens path for reading and writing, created when missing (mode 0666
  // before the umask), truncated when present.
  static common::Result<ChildLogFile> Create(const std::string& path);

  ChildLogFile(ChildLogFile&& other) noexcept;
  ChildLogFile& operator=(ChildLogFile&& other) noexcept;
  ~ChildLogFile();  // closes

  int Native() const { return fd_; }

 private:
  explicit ChildLogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ChildCommand {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // without the program itself
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

// Starts the command with standard output and error on log and no standard
// input, in this program's working directory, then waits for it. The child
// is killed at once when ctx fires. Start failures and the way the child
// ended are told apart so the caller can word them.
struct ChildOutcome {
  common::Error startErr;  // the child could not be started
  common::Error exitErr;   // it ran and ended other than with status 0
};
ChildOutcome RunChild(const common::Context& ctx, const ChildCommand& cmd, const ChildLogFile& log);

// Path of the running program as the system reports it.
common::Result<std::string> CurrentExecutable();

// The system's temporary directory as configured ($TMPDIR, else /tmp),
// whether or not it exists.
std::string TempDirectory();

// This program's environment, "NAME=value" entries in their order.
std::vector<std::string> CurrentEnvironment();

}  // namespace desktop::app
