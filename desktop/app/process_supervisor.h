// Keeps the two service processes running for as long as the application
// lives: each run is followed by a countdown of 5, then 10, then 15 seconds
// (never reset) before the next, which the user can cut short.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "desktop/app/processes.h"

namespace desktop::app {

enum ProcessPhase : int {
  PhaseStarting = 0,    // both processes are being started
  PhaseRunning = 1,     // both have run kRunningAfter without either ending
  PhaseRestarting = 2,  // waiting for the restart countdown
};

struct ProcessStatus {
  ProcessPhase Phase = PhaseStarting;
  int RetrySeconds = 0;           // PhaseRestarting only
  std::function<void()> Restart;  // PhaseRestarting only: ends the countdown at once; safe from any thread, any time
  common::Error Err;              // the first report of a countdown only: what ended the run
  std::string Output;             // with Err: the last lines the failed child wrote, if any
};

// Called on supervisor threads and must not block. ctx belongs to the run or
// countdown the report describes and fires once that is over, so a receiver
// that acts later can drop stale reports.
using ProcessStatusCallback = std::function<void(const common::Context& ctx, const ProcessStatus& status)>;

struct SupervisionPeriods {
  common::Duration runningAfter = kRunningAfter;
  // Length of one countdown second; the countdowns are 5, 10, 15 of them.
  common::Duration second = std::chrono::seconds(1);
  // Where the children are taken from; empty: the desktop program's own
  // directory, resolved at start.
  std::string programDirectory = {};
};

// How many of a failed child's last lines a report carries.
inline constexpr size_t kOutputLines = 5;

// Returns only once appCtx has fired; both children are gone by then.
void SuperviseProcesses(const common::Context& appCtx, const Config& config, const Session& session,
                        const RunOptions& options, const ProcessStatusCallback& onStatus,
                        const SupervisionPeriods& periods = {});

// Reports PhaseRestarting once a countdown second until delaySeconds have
// passed, Restart is called or appCtx fires.
// lastOutput goes with lastErr in the first report.
void waitForProcessRestart(const common::Context& appCtx, int delaySeconds, const common::Error& lastErr,
                           const ProcessStatusCallback& onStatus, common::Duration second = std::chrono::seconds(1),
                           const std::string& lastOutput = {});

}  // namespace desktop::app
