// Helpers for black-box tests: start a real program, read its output, send
// signals, wait for ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testing_support {

// A child process whose standard output and error go to files in a fresh
// temporary folder. Killed (SIGKILL) and reaped on destruction if still running.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;           // without the program
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::vector<std::string> unsetEnv;
    std::string cwd;
  };
  Process(const std::string& program, Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (or 128+signal) once the process has ended; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output contains text; false on timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;  // the output files
};

// A port that was free a moment ago (bound to port 0 and read back).
uint16_t FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);
// Path of a built program: $TESSORA_BIN_DIR/<rel> (the build folder).
std::string BuiltProgram(const std::string& rel);
// Starts the stand-in services (tessora-devcloud) on free ports, with more
// flags; returns the user API's base URL, or "" when it did not start within
// 20 s (proc's Stderr tells why).
std::string StartDevCloud(std::unique_ptr<Process>& proc, const std::vector<std::string>& flags = {});

}  // namespace testing_support
