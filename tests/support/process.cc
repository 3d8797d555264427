/*
 * Runs programs by fork and execve and watches them from the outside by polling. The child writes
 * to two files in the Process's own folder, and the parent rereads those files whenever a test
 * asks for output. The end of the child is noted once in status_, which Wait sets and which Signal
 * and the destructor consult before they send anything. StartDevCloud combines these parts and
 * takes the service's address from its output.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Process::Process(const std::string& program, Options options) : dir_("proc") {
  // Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c". Names are unset
  // before options.env is applied, so a name given in both ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : options.unsetEnv) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  // envp and argv hold pointers into these strings, so each string vector must be complete before
  // its pointers are taken, and must not change afterwards. All of it is built before fork,
  // because the child of a program with several threads may not safely allocate memory.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string out = dir_ / "stdout", err = dir_ / "stderr";
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // The signal mask survives execve, so a signal blocked in the calling thread would otherwise
    // stay blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // Once status_ is set the child has been reaped and the system may give its pid to another
  // process, so no signal is sent then.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A zero timeout makes Wait look exactly once. If the child has ended, this call also reaps it and
// stores its status.
bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ / "stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

// The socket is closed before the number is returned, so nothing reserves the port until the
// caller's program binds it.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed can't portably be used
    // again.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string BuiltProgram(const std::string& rel) {
  const char* dir = std::getenv("TESSORA_BIN_DIR");
  return std::string(dir ? dir : TESSORA_BIN_DIR_DEFAULT) + "/" + rel;
}

std::string StartDevCloud(std::unique_ptr<Process>& proc, const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"-port", "0", "-discovery-port", "0", "-ui-port", "0"};
  args.insert(args.end(), flags.begin(), flags.end());
  proc = std::make_unique<Process>(BuiltProgram("devcloud/tessora-devcloud"),
                                   Process::Options{.args = args, .env = {}, .unsetEnv = {}, .cwd = ""});
  const std::string marker = "listening on ";
  if (!proc->WaitForOutput(marker, std::chrono::seconds(20))) return "";
  std::string out = proc->Stdout();
  size_t at = out.find(marker) + marker.size();
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace testing_support
