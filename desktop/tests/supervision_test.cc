// Supervision of the two services, run against the stand-in services that
// sit beside this test binary (see fake_service.cc).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/app/process.h"
#include "desktop/app/process_supervisor.h"
#include "tests/support/files.h"

namespace desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Child logs go to a temporary folder of the test's own, and the test's
// environment holds a BOX_TOKEN that the session's must override. Set
// before any thread starts.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::TmpdirEnvironment("desktop-supervision", {{"BOX_TOKEN", "inherited-token"}}));

// Reads numbers until the end of the file or the first token that is not one. A file that does not
// exist yet gives an empty list, so waits can poll it before a service has started. File order is
// kept, which lets tests pick a start by index.
std::vector<pid_t> readPids(const fs::path& p) {
  std::vector<pid_t> out;
  std::ifstream in(p);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// Processes in the process table whose parent is this test, zombies included.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only the all-digit entries of /proc are processes; the others, such as /proc/meminfo, are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing_support::ReadFile(e.path() / "stat");
    // The second field of stat is the program name in parentheses, and it may itself hold spaces
    // or a closing parenthesis. Searching from the end copes with that: "42 (a) b) S 7" leaves " S
    // 7", so the state is S and the parent 7.
    auto close = stat.rfind(')');
    // A process can vanish between the listing and the read, so content without the name field is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// Polls every 5 ms and tests the condition before the deadline, so a condition that already holds
// succeeds without sleeping. False means the limit passed; callers wrap the result in an
// assertion.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One status callback, flattened for comparison: the error becomes its message, empty when there
// was none. The context and the arrival time are kept so that tests can check cancellation and
// spacing afterwards.
struct Report {
  ProcessPhase phase;
  int retrySeconds;
  std::string err;
  std::string output;
  std::function<void()> restart;
  common::Context ctx;
  common::Clock::time_point at;
};

// Collects reports on the supervisor's thread while the test thread polls them, so each access to
// the list takes the mutex.
class Recorder {
 public:
  // The callback captures this, so the recorder must outlive the supervising thread.
  ProcessStatusCallback Callback() {
    return [this](const common::Context& ctx, const ProcessStatus& s) {
      std::lock_guard lk(mu_);
      reports_.push_back(
          {s.Phase, s.RetrySeconds, s.Err ? s.Err.Message() : "", s.Output, s.Restart, ctx, common::Clock::now()});
    };
  }
  // Returns a copy, so a test can walk it without the lock while further reports arrive.
  std::vector<Report> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Only the first report of a countdown carries an error, so with withErrOnly set, counting
  // PhaseRestarting gives the number of countdowns and not of their ticks.
  size_t Count(ProcessPhase phase, bool withErrOnly = false) {
    std::lock_guard lk(mu_);
    return std::count_if(reports_.begin(), reports_.end(),
                         [&](const Report& r) { return r.phase == phase && (!withErrOnly || !r.err.empty()); });
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
};

// Gives each test a control folder of its own, through which it steers the fake services and reads
// back their pids. Tests either call RunProcesses for a single run or use Start and Stop around
// the restarting supervisor.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    controlDir_ = std::make_unique<testing_support::TempDir>("control");
    // The services learn of this folder through their options: stowd receives it as -disk and
    // burrowd as -tunnel-discovery-addr.
    control_ = controlDir_->path();
    config_ = Config{control_.string(), "http://127.0.0.1:9/userapi", "https://app.example"};
    options_ = RunOptions{control_.string(), ""};
  }
  void TearDown() override {
    // Zombies count as children here, so this also fails a test whose services were killed but not
    // waited for.
    EXPECT_TRUE(childrenOfThisProcess().empty());
    controlDir_.reset();
  }
  void Mode(const std::string& service, const std::string& mode) {
    // Truncation replaces the mode of an earlier case. The temporary stream closes at the end of
    // the statement, so the mode is written out before a service is started. Without a mode file
    // the services keep running.
    std::ofstream(control_ / (service + ".mode"), std::ios::trunc) << mode;
  }
  std::vector<pid_t> Pids(const std::string& service) { return readPids(control_ / (service + ".pids")); }
  static std::string Log(const std::string& service) { return testing_support::ReadFile(processLogPath(service)); }

  // Runs the supervisor on its own thread until Stop.
  void Start(SupervisionPeriods periods) {
    // The context and its cancel function go into members because the new thread reads the first
    // and Stop calls the second. Each Start needs a Stop before the fixture goes away: destroying
    // a std::thread that is still joinable terminates the program.
    auto [ctx, cancel] = common::WithCancel(common::Context());
    appCtx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread(
        [this, periods] { SuperviseProcesses(appCtx_, config_, session_, options_, recorder_.Callback(), periods); });
  }
  void Stop() {
    // Cancelling has to come first, since the supervisor restarts its services until then and the
    // join would not return. After the join no more reports arrive, so the recorder's list is
    // final.
    cancel_();
    thread_.join();
  }

  std::unique_ptr<testing_support::TempDir> controlDir_;
  fs::path control_;
  Config config_;
  // The box id and the token reach the children as an option and as BOX_TOKEN. The disk password
  // here does not become DISK_PASSWORD; that comes from options_.Password, which SetUp leaves
  // empty.
  Session session_{"7f1c1f52-8a44-4d3e-9d3a-3f7e2b8c9a10", "session-token", "test-user-0123abcd", "pw", "disk-pw"};
  RunOptions options_;
  Recorder recorder_;
  common::Context appCtx_;
  common::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(Supervision, ServicesAreFoundBesideTheProgram) {
  // canonical follows the link to the real binary, so the expected folder is the one holding the
  // program, whatever the working directory is.
  auto self = fs::canonical("/proc/self/exe");
  auto path = lookupExecutable("stowd");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::path(*path), self.parent_path() / "stowd");

  // A program that cannot be started gives an error at once, and the message names it.
  auto err = startProcess(common::Context(), "missing", "no-such-service", {}, {});
  EXPECT_TRUE(err.Message().starts_with("failed to start command: ")) << err.Message();
  EXPECT_NE(err.Message().find("no-such-service"), std::string::npos) << err.Message();
}

TEST_F(Supervision, ARunEndsWithItsFirstFailure) {
  struct Case {
    const char *stowd, *burrowd, *want;
  };
  // A clean exit is a failure too, because the services are meant to run until cancelled. The
  // error names the service that ended first; the kill of the other one is not reported.
  const Case cases[] = {
      {"exit0", "run", "stowd process exited unexpectedly"},
      {"run", "exit0", "tunnel process exited unexpectedly"},
      {"exit3", "run", "stowd process error: error from wait: exit status 3"},
      {"run", "exit3", "tunnel process error: error from wait: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stowd) + "/" + c.burrowd);
    Mode("stowd", c.stowd);
    Mode("burrowd", c.burrowd);
    bool running = false;
    // This call blocks until the run is over. The callback is meant for the moment both services
    // count as running, so an early exit must leave the flag false.
    auto err = RunProcesses(common::Context(), config_, session_, options_,
                            [&](const common::Context&) { running = true; });
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(running);
    // The survivor was killed and reaped before the run returned.
    EXPECT_TRUE(childrenOfThisProcess().empty());
  }
}

TEST_F(Supervision, ChildrenGetTheirOptionsAndEnvironment) {
  // Both passes share one control folder and the pid files grow with each start, so the second
  // pass has to wait for two pids, not one.
  size_t starts = 0;
  for (const std::string password : {"", "disk-pw"}) {
    SCOPED_TRACE("password '" + password + "'");
    options_.Password = password;
    ++starts;
    auto [ctx, cancel] = common::WithCancel(common::Context());
    // Both fake services keep running until the run is cancelled, once
    // both have written what they saw (then they note their pids).
    common::Error err;
    // The init capture gives the thread a context of its own. err is written on that thread and
    // may be read only after the join below.
    std::thread run(
        [&, ctx = ctx] { err = RunProcesses(ctx, config_, session_, options_, [](const common::Context&) {}); });
    EXPECT_TRUE(waitFor([&] { return Pids("stowd").size() == starts && Pids("burrowd").size() == starts; }));
    cancel();
    run.join();
    // The cancellation killed both; the first of them to end gave the error.
    EXPECT_NE(err.Message().find("process error: error from wait: signal: killed"), std::string::npos) << err.Message();

    std::string stowd = Log("stowd");
    // Each expected line includes its newline, so a value must match to its end: "env
    // DISK_PASSWORD=\n" is not found in a log that says "env DISK_PASSWORD=disk-pw\n". The args
    // line makes an additional argument fail the test as well.
    for (const std::string& line : std::vector<std::string>{
             "args=12\n", "option -alias=/home\n", "option -port=48080\n", "option -parcelo-timeout=60s\n",
             "option -disk=" + control_.string() + "\n", "option -box-id=" + session_.BoxID + "\n",
             "option -parcelo-url=http://127.0.0.1:9/userapi\n", "env BOX_TOKEN=session-token\n",
             "env DISK_PASSWORD=" + password + "\n"}) {
      EXPECT_NE(stowd.find(line), std::string::npos) << line << "\n" << stowd;
    }
    std::string burrowd = Log("burrowd");
    for (const std::string& line : std::vector<std::string>{
             "args=8\n", "option -local=http://localhost:48080\n", "option -tunnel-discovery-request-timeout=60s\n",
             "option -client-id=" + session_.BoxID + "\n", "option -tunnel-discovery-addr=" + control_.string() + "\n",
             // burrowd has no extra variables: it sees what this program has.
             "env BOX_TOKEN=inherited-token\n", "env DISK_PASSWORD unset\n"}) {
      EXPECT_NE(burrowd.find(line), std::string::npos) << line << "\n" << burrowd;
    }
  }
}

TEST_F(Supervision, BothAliveMeansOneRunningReportThenCancellationKillsBoth) {
  Start({});  // the real 700 ms
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRunning) == 1; }));
  auto pids = Pids("stowd");
  auto tunnelPids = Pids("burrowd");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(tunnelPids.size(), 1u);
  // The pid files show that each service started once; the process table shows that nothing else
  // was started beside them.
  EXPECT_EQ(childrenOfThisProcess().size(), 2u);
  Stop();

  auto reports = recorder_.Reports();
  ASSERT_EQ(reports.size(), 2u);  // nothing after the cancellation
  EXPECT_EQ(reports[0].phase, PhaseStarting);
  EXPECT_EQ(reports[1].phase, PhaseRunning);
  EXPECT_EQ(reports[1].err, "");
  EXPECT_FALSE(reports[1].restart);
  // The running report may come only after both services have stayed alive for the full period,
  // counted here from the starting report.
  EXPECT_GE(reports[1].at - reports[0].at, 700ms);
  for (const auto& r : reports) EXPECT_TRUE(r.ctx.Done());
  // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a zombie,
  // so a failure shows that the child was reaped as well as killed.
  for (pid_t pid : {pids[0], tunnelPids[0]}) EXPECT_NE(kill(pid, 0), 0) << pid;
}

TEST_F(Supervision, CountdownsGrowTo15SecondsAndStay) {
  Mode("stowd", "exit3");
  Start({700ms, 20ms});  // one countdown second is 20 ms here
  // The fourth error marks the start of the fourth countdown. The three before it take 5, 10 and
  // 15 short seconds, 30 times 20 ms or about 600 ms, well inside the wait limit.
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRestarting, true) == 4; }));
  Stop();

  auto reports = recorder_.Reports();
  std::vector<int> countdowns;
  int last = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    // stowd exits long before the 700 ms are over, so no run gets as far as the running report.
    EXPECT_NE(r.phase, PhaseRunning);
    EXPECT_TRUE(r.ctx.Done());
    if (r.phase != PhaseRestarting) continue;
    EXPECT_TRUE(r.restart);
    EXPECT_GE(r.retrySeconds, 1);
    // A countdown is recognised by the starting report just before it. Looking back one entry
    // relies on the first report being PhaseStarting, so that i is at least 1 here.
    if (reports[i - 1].phase == PhaseStarting) {
      // The first report of a countdown carries the run's error, the rest none.
      EXPECT_EQ(r.err, "stowd process error: error from wait: exit status 3");
      // With it, the last lines the child wrote.
      EXPECT_TRUE(r.output.starts_with("option -parcelo-timeout=60s\n")) << r.output;
      // The log's final newline is dropped from the output, and the password is empty, so the text
      // ends right at the equals sign.
      EXPECT_TRUE(r.output.ends_with("\nenv DISK_PASSWORD=")) << r.output;
      countdowns.push_back(r.retrySeconds);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.output, "");
      // Ticks within one countdown must fall strictly; last still holds the previous report's
      // value.
      EXPECT_LT(r.retrySeconds, last);
    }
    last = r.retrySeconds;
  }
  // The wait grows by 5 s per failed run and is capped at 15, hence the repeated last value.
  EXPECT_EQ(countdowns, (std::vector<int>{5, 10, 15, 15}));
  // Cancelled during the fourth countdown: no start after it.
  EXPECT_EQ(reports.back().phase, PhaseRestarting);
}

TEST_F(Supervision, RestartCutsTheCountdownShort) {
  Mode("stowd", "exit3");
  Start({});  // real seconds: the first countdown would last 5 s
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRestarting, true) == 1; }));
  // The next tick is a real second away, so the newest report is still the one that opened the
  // countdown with 5.
  auto first = recorder_.Reports().back();
  ASSERT_EQ(first.retrySeconds, 5);
  auto pressed = common::Clock::now();
  first.restart();
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseStarting) == 2; }));
  // Waiting for the second failure makes the last report the opening of the next countdown, whose
  // length is checked below.
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRestarting, true) == 2; }));
  Stop();

  auto reports = recorder_.Reports();
  // The search begins after the first entry, which is the original start.
  auto secondStart = std::find_if(reports.begin() + 1, reports.end(),
                                  [](const Report& r) { return r.phase == PhaseStarting; });
  ASSERT_NE(secondStart, reports.end());
  // The limit lies below the 5 s of the full countdown, so a restart that merely waited it out
  // would fail.
  EXPECT_LT(secondStart->at - pressed, 3s);
  // The countdown it cut short still counts: the next one is 10 s.
  EXPECT_EQ(reports.back().phase, PhaseRestarting);
  EXPECT_EQ(reports.back().retrySeconds, 10);
  EXPECT_TRUE(first.ctx.Done());
  first.restart();  // after its countdown: does nothing
}

TEST_F(Supervision, EachStartEmptiesTheChildLog) {
  Mode("stowd", "exit3");
  Start({700ms, 10ms});
  ASSERT_TRUE(waitFor([&] { return Pids("stowd").size() >= 3; }));
  Stop();
  auto pids = Pids("stowd");
  std::string log = Log("stowd");
  // Equal first and last positions mean the text occurs at most once; the next check shows that it
  // does occur, with the newest pid. The space after the pid keeps 12 from matching 123.
  EXPECT_EQ(log.find("start pid="), log.rfind("start pid=")) << log;
  EXPECT_NE(log.find("start pid=" + std::to_string(pids.back()) + " "), std::string::npos) << log;
}

// A package upgrade replaces the programs in the folder while they run:
// the next restart starts the new files; with them gone, the report says
// why the start failed.
TEST_F(Supervision, AnUpgradeInPlaceIsWhatTheNextRestartStarts) {
  testing_support::TempDir programs("programs");
  const fs::path dir = programs.path();
  const fs::path built = fs::canonical("/proc/self/exe").parent_path();
  // As a package manager does: a new file under a temporary name, renamed
  // over the old one.
  auto install = [&] {
    for (const char* name : {"stowd", "burrowd"}) {
      // Linux refuses to write to a program file that is being executed. Renaming a finished copy
      // over it only changes the directory entry, and the running process keeps the old file until
      // it ends.
      fs::copy_file(built / name, dir / (std::string(name) + ".new"), fs::copy_options::overwrite_existing);
      fs::rename(dir / (std::string(name) + ".new"), dir / name);
    }
  };
  install();
  // programDirectory points the supervisor at the copies, so the services built beside the test
  // binary stay untouched.
  SupervisionPeriods periods{.runningAfter = 100ms, .second = 20ms, .programDirectory = dir.string()};
  Start(periods);
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRunning) == 1 && Pids("stowd").size() == 1; }));
  // The link names the file a process was started from, and the kernel adds " (deleted)" once that
  // file has been replaced or removed. That tells an old process from a new one under the same
  // path.
  auto exe = [](pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(); };
  EXPECT_EQ(exe(Pids("stowd")[0]), (dir / "stowd").string());

  install();
  EXPECT_EQ(exe(Pids("stowd")[0]), (dir / "stowd").string() + " (deleted)");
  // Killing stowd ends the whole run, so the supervisor starts burrowd again too, and both pid
  // files gain a second entry.
  ASSERT_EQ(kill(Pids("stowd")[0], SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return recorder_.Count(PhaseRunning) == 2 && Pids("stowd").size() == 2; }));
  EXPECT_EQ(exe(Pids("stowd")[1]), (dir / "stowd").string());
  EXPECT_EQ(exe(Pids("burrowd")[1]), (dir / "burrowd").string());

  // The files go before the kill, so the restart that follows cannot find them. The running
  // services are not disturbed by the removal.
  fs::remove(dir / "stowd");
  fs::remove(dir / "burrowd");
  ASSERT_EQ(kill(Pids("stowd")[1], SIGKILL), 0);
  // Whichever child is started first fails first.
  const std::regex missing("(stowd|tunnel) process error: failed to start command: fork/exec " + dir.string() +
                           "/(stowd|burrowd): No such file or directory");
  // The failure appears in a later countdown report, so the list is searched on each poll.
  // regex_match needs the whole message to fit, not just a part of it.
  ASSERT_TRUE(waitFor([&] {
    auto reports = recorder_.Reports();
    return std::any_of(reports.begin(), reports.end(),
                       [&](const Report& r) { return std::regex_match(r.err, missing); });
  }));
  Stop();
}

TEST(ProcessOutput, LastLinesOfAChildLog) {
  testing_support::TempDir dir("tail");
  struct Case {
    std::string name, content, want;
  };
  // Longer than the part of the file that is read from its end. Reading begins inside this line,
  // and the fragment is dropped instead of being returned as if it were a full line.
  const std::string longLine(5000, 'x');
  const Case cases[] = {
      {"none", "", ""},
      {"fewer than asked", "one\ntwo\n", "one\ntwo"},
      {"the last three, blank lines skipped", "a\nb\n\nc\r\nd\n\n\n", "b\nc\nd"},
      {"no final newline", "a\nb\nc\nd", "b\nc\nd"},
      {"a line cut by the window goes", longLine + "\nend\n", "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = fs::path(dir.path()) / "child.log";
    std::ofstream(path, std::ios::trunc) << c.content;
    // In the third case the blank lines do not use up the limit of three and the carriage return
    // after c is stripped, so b, c and d remain.
    EXPECT_EQ(lastLines(path.string(), 3), c.want);
  }
  // A log that does not exist gives an empty text and not an error.
  EXPECT_EQ(lastLines(dir / "missing.log", 3), "");
}

TEST(ProcessEnvironment, LaterEntriesWin) {
  // A later value takes the place of the earlier one: A keeps its first position but ends as 3,
  // and BOX_TOKEN is replaced where it stood. New names go to the end, and an empty value still
  // yields an entry, DISK_PASSWORD=, instead of removing the variable.
  auto env = mergeEnvironment({"A=1", "BOX_TOKEN=old", "B=2", "A=3"}, {{"BOX_TOKEN", "new"}, {"DISK_PASSWORD", ""}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=3", "BOX_TOKEN=new", "B=2", "DISK_PASSWORD="}));
}

}  // namespace
}  // namespace desktop::app
