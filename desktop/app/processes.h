// One run of the two service processes as a pair: when either ends, the
// other is killed.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "desktop/app/box.h"
#include "desktop/app/http.h"

namespace desktop::app {

struct RunOptions {
  std::string Directory;  // the published directory as the folder dialog gave it
  std::string Password;   // the disk password; empty without end-to-end encryption
};

// The storage server's port, and the tunnel client's local target on it.
inline constexpr const char* kStowdPort = "48080";
inline constexpr const char* kStowdLocalAddr = "http://localhost:48080";

// How long both children must live before the pair counts as running.
inline constexpr std::chrono::milliseconds kRunningAfter{700};

// Each runs its child to its end; the program is taken from programDir
// (empty: the desktop program's own directory).
common::Error startStowd(const common::Context& ctx, const Config& config, const Session& session,
                         const RunOptions& options, const std::string& programDir = {});
common::Error startTunnel(const common::Context& ctx, const Config& config, const Session& session,
                          const std::string& programDir = {});

// Starts both children at once and returns the error that ended the run
// after both have ended. onRunning is called with the run's signal once
// both have lived runningAfter, and not at all when the run ends earlier.
common::Error RunProcesses(const common::Context& ctx, const Config& config, const Session& session,
                           const RunOptions& options, const std::function<void(const common::Context&)>& onRunning,
                           common::Duration runningAfter = kRunningAfter, const std::string& programDir = {});

// The log name ("stowd" or "burrowd") of the child whose failure a run's
// error reports; empty when the error names neither.
std::string failedChild(const common::Error& runErr);

}  // namespace desktop::app
