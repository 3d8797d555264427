/*
 * Runs child programs on POSIX systems and provides the log file, executable path and environment
 * they are started with. RunChild prepares arguments and signal state, spawns the child, then
 * waits in two steps, so that a cancelled context can kill the child without its pid being reused
 * meanwhile. Start errors and exit errors go into separate fields of the outcome.
 */
#include "desktop/app/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace desktop::app {

using common::Error;

namespace {

Error errnoError(int err) { return Error::New(std::generic_category().message(err)); }

// Words a wait status the way users of the log expect: "exit status 3",
// "signal: killed".
std::string describeExit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  std::string name = strsignal(info.si_status);
  // Lowers only the first letter, so "Killed" becomes "killed".
  if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// Ties both spawn objects to a scope, so that each return path of RunChild releases them.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

common::Result<ChildLogFile> ChildLogFile::Create(const std::string& path) {
  // O_CLOEXEC keeps this descriptor itself out of spawned programs; the copies made by dup2 for
  // output and error do stay open there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Fail(Error::New("open " + path + ": " + std::generic_category().message(errno)));
  return ChildLogFile(fd);
}

// -1 marks the source as empty, so the descriptor is closed only once.
ChildLogFile::ChildLogFile(ChildLogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ChildLogFile& ChildLogFile::operator=(ChildLogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ChildLogFile::~ChildLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

ChildOutcome RunChild(const common::Context& ctx, const ChildCommand& cmd, const ChildLogFile& log) {
  // An already finished context counts as a start failure, and nothing is spawned.
  if (ctx.Done()) return {ctx.Err(), Error()};

  std::vector<std::string> argStore{cmd.path};
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // argv points into argStore, which must neither change nor go away before posix_spawn returns.
  // The same holds for envp and envStore.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = cmd.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttrs sa;
  // Gives the child an empty standard input, so a read there ends at once.
  posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions_, log.Native(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions_, log.Native(), 2);
  // The children are services that stop on SIGINT and SIGTERM: they must
  // not inherit a mask or dispositions this program set for its own use.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set above.
  posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // The error number is the return value; errno is not used.
  int rc = posix_spawn(&pid, cmd.path.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) return {Error::New("fork/exec " + cmd.path + ": " + std::generic_category().message(rc)), Error()};

  // Wait without reaping first: until the child is reaped its pid cannot be
  // reused, so the kill below can never hit another process.
  auto killer = ctx.OnDone([pid] { ::kill(pid, SIGKILL); });
  siginfo_t info{};
  int wr;
  do {
    // WNOWAIT reports the exit but leaves the child a zombie, which keeps its pid taken.
    wr = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  } while (wr < 0 && errno == EINTR);
  int waitErr = wr < 0 ? errno : 0;
  // The kill callback must be gone before waitpid below gives the pid back to the system.
  killer.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (waitErr != 0) return {Error(), errnoError(waitErr)};
  // Only exit status 0 leaves both errors empty; status 3 becomes "exit status 3".
  if (info.si_code == CLD_EXITED && info.si_status == 0) return {};
  return {Error(), Error::New(describeExit(info))};
}

common::Result<std::string> CurrentExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Fail(Error::New("readlink /proc/self/exe: " + ec.message()));
  return p.string();
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir && *dir ? dir : "/tmp";
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // environ is null-terminated and may itself be null.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace desktop::app
