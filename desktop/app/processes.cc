/*
 * Runs the storage server and the tunnel client as tasks of one group, so that they share a signal
 * and end together. A third task waits on the same signal and reports the pair as running if
 * nothing has ended by then. The error that comes out begins with a child's label, which
 * failedChild later turns into a log name.
 */
#include "desktop/app/processes.h"

#include "common/sync.h"
#include "desktop/app/process.h"

namespace desktop::app {

using common::Error;

Error startStowd(const common::Context& ctx, const Config& config, const Session& session, const RunOptions& options,
                 const std::string& programDir) {
  ProcessOptions args{
      {"-alias", "/home"},          {"-port", kStowdPort},      {"-parcelo-timeout", "60s"},
      {"-disk", options.Directory}, {"-box-id", session.BoxID}, {"-parcelo-url", config.ParceloBaseAddr},
  };
  // The token and the password go through the environment, which keeps them out of the argument
  // list that process listings show.
  ProcessEnv env{{"BOX_TOKEN", session.BoxToken}, {"DISK_PASSWORD", options.Password}};
  if (auto err = startProcess(ctx, "stowd", "stowd", args, env, programDir))
    return Error::New(common::Format("stowd process error: %v", {err.Message()}));
  return Error();
}

Error startTunnel(const common::Context& ctx, const Config& config, const Session& session,
                  const std::string& programDir) {
  ProcessOptions args{
      {"-local", kStowdLocalAddr},
      {"-tunnel-discovery-request-timeout", "60s"},
      {"-client-id", session.BoxID},
      {"-tunnel-discovery-addr", config.TunnelDiscoveryBaseAddr},
  };
  if (auto err = startProcess(ctx, "burrowd", "burrowd", args, {}, programDir))
    return Error::Wrap("tunnel process error: %w", err);
  return Error();
}

Error RunProcesses(const common::Context& ctx, const Config& config, const Session& session, const RunOptions& options,
                   const std::function<void(const common::Context&)>& onRunning, common::Duration runningAfter,
                   const std::string& programDir) {
  common::TaskGroup group(ctx);
  const common::Context& groupCtx = group.Ctx();
  // A child that ends on its own with status 0 still ends the run.
  auto guard = [&groupCtx](const char* label, const std::function<Error()>& start) {
    return [&groupCtx, label, start] {
      Error err = start();
      // Once the group's signal has fired, a child's end is expected and its result is passed on
      // as it is; before that, even a nil result becomes an error.
      if (err || groupCtx.Done()) return err;
      return Error::New(common::Format("%s process exited unexpectedly", {label}));
    };
  };
  group.Go(guard("tunnel", [&] { return startTunnel(groupCtx, config, session, programDir); }));
  group.Go(guard("stowd", [&] { return startStowd(groupCtx, config, session, options, programDir); }));
  group.Go([&] {
    // False means the run was over before the time had passed, so it is not reported as running.
    if (!common::SleepFor(groupCtx, runningAfter)) return Error();
    onRunning(groupCtx);
    return Error();
  });
  return group.Wait();
}

std::string failedChild(const Error& runErr) {
  // Every failure of a run is worded with the child's label first.
  const std::string& message = runErr.Message();
  // These prefixes must match the wording in startStowd, startTunnel and guard. "tunnel process
  // exited unexpectedly" gives "burrowd", because the tunnel's label differs from its log name.
  if (message.starts_with("stowd ")) return "stowd";
  if (message.starts_with("tunnel ")) return "burrowd";
  return {};
}

}  // namespace desktop::app
