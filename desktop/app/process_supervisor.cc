/*
 * Alternates between a run of both children and a countdown until the application's signal fires.
 * Each run and each countdown has its own signal derived from that one, cancelled when that stage
 * is over. The error that ended a run and the failed child's last lines are handed to the
 * countdown that follows.
 */
#include "desktop/app/process_supervisor.h"

#include <algorithm>

#include "common/sync.h"
#include "desktop/app/process.h"

namespace desktop::app {

using common::Error;

void SuperviseProcesses(const common::Context& appCtx, const Config& config, const Session& session,
                        const RunOptions& options, const ProcessStatusCallback& onStatus,
                        const SupervisionPeriods& periods) {
  int delay = 0;
  while (!appCtx.Done()) {
    auto [runCtx, cancelRun] = common::WithCancel(appCtx);
    onStatus(runCtx, ProcessStatus{PhaseStarting, 0, nullptr, Error(), {}});
    Error err = RunProcesses(
        runCtx, config, session, options,
        [&onStatus](const common::Context& ctx) {
          onStatus(ctx, ProcessStatus{PhaseRunning, 0, nullptr, Error(), {}});
        },
        periods.runningAfter, periods.programDirectory);
    cancelRun();
    if (appCtx.Done()) return;
    std::string child = failedChild(err);
    std::string output = child.empty() ? std::string() : lastLines(processLogPath(child), kOutputLines);
    // Counts 5, 10, 15 and then stays there, as 15 + 5 is cut back to 15.
    delay = std::min(delay + 5, 15);
    waitForProcessRestart(appCtx, delay, err, onStatus, periods.second, output);
  }
}

void waitForProcessRestart(const common::Context& appCtx, int delaySeconds, const Error& lastErr,
                           const ProcessStatusCallback& onStatus, common::Duration second,
                           const std::string& lastOutput) {
  auto [ctx, cancel] = common::WithCancel(appCtx);
  struct CancelOnExit {
    common::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  // A fixed end keeps slow ticks or callbacks from stretching the countdown.
  const auto deadline = common::Clock::now() + delaySeconds * second;
  common::Ticker ticker(second);
  Error err = lastErr;
  std::string output = lastOutput;
  while (!ctx.Done()) {
    auto left = deadline - common::Clock::now();
    if (left <= common::Duration::zero()) return;
    // Rounds up to whole countdown seconds: 4.2 left shows 5, exactly 4 left shows 4, and 0 is not
    // reported.
    int seconds = int((left + second - common::Duration(1)) / second);
    onStatus(ctx, ProcessStatus{PhaseRestarting, seconds, cancel, err, output});
    err = Error();
    output.clear();
    if (!ticker.Wait(ctx)) return;
  }
}

}  // namespace desktop::app
