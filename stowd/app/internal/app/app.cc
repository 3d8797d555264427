/*
 * Turns the command line and environment into options and carries the server from start to stop.
 * Main parses the flags, fills an APIOptions and passes it to Run, which checks it, creates the
 * logger, builds the services and hands them to runJobs. There one thread per job works under a
 * shared context until the outer stop fires or a job fails. Errors come back up as values, and
 * each stage starts only if the one before it succeeded.
 */
#include "stowd/app/internal/app/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/duration.h"
#include "common/flags.h"
#include "common/sync.h"
#include "stowd/app/internal/app/services.h"
#include "stowd/app/internal/transport/web/server.h"
#include "stowd/app/internal/user/api.h"

namespace stowd::app {

namespace {

using namespace std::chrono_literals;

// An empty TMPDIR counts as unset, so both cases give "/tmp".
std::string osTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A std::string must not be built from a null pointer, so an unset variable becomes "". Callers
// cannot tell unset from empty; for DISK_PASSWORD both mean that BuildServices makes no key pool.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A ticker cannot run on a zero or negative period.
common::Error checkPeriods(const APIOptions& o) {
  // Pairs each period with its flag so that the error can name what to correct. A new periodic job
  // needs its period added here. TTLs and timeouts are not checked.
  const std::pair<const char*, common::Duration> periods[] = {
      {"-task-check-period", o.TaskCheckPeriod},
      {"-password-session-check-period", o.PasswordSessionCheckPeriod},
      {"-token-ttl-check-period", o.TokenTTLCheckPeriod},
      {"-system-clean-period", o.SystemCleanPeriod},
  };
  // The first bad period in table order is the one reported, even if several are wrong.
  for (const auto& [name, d] : periods) {
    if (d <= common::Duration(0))
      return common::Error::New(std::string("invalid value ") + common::Quote(common::FormatDuration(d)) + " for " +
                                name + ": the period must be positive");
  }
  return {};
}

// The long-lived jobs, each on its own thread, each watching stop: the HTTP
// server and the sweepers. Returns once stop has fired and every job has
// ended; a job that fails stops the others and its error is returned.
common::Error runJobs(const common::Context& stop, const APIOptions& opts, const Services& s,
                      const common::Logger& logger) {
  // The group's own context ends when stop fires or when a job fails. The jobs hold jobsCtx by
  // reference, so the group must outlive them; the Wait at the end ensures that.
  common::TaskGroup jobs(stop);
  const common::Context& jobsCtx = jobs.Ctx();
  // Designated initializers must follow the order in which web::Deps declares its fields, and a
  // field left out silently gets its default.
  web::Deps http{
      .port = opts.Port,
      .logger = logger,
      .maxUploadSize = opts.MaxUploadSize,
      .maxChunkSize = opts.MaxChunkSize,
      .fileService = s.file,
      .downloadService = s.download,
      .uploadService = s.upload,
      .folderService = s.folder,
      .taskService = s.tasks,
      .tokenChecker = s.tokenCache,
      .vault = s.vault,
      .webrtcManager = s.webrtcManager,
      .thumbnailService = s.thumbnails,
  };
  // The only job that passes an error back. The sweepers below return an empty error, so they
  // cannot make the group fail that way. Each lambda holds its own copy of what it uses, apart
  // from the context.
  jobs.Go([&jobsCtx, http] { return web::RunHTTP(jobsCtx, http); });
  jobs.Go([&jobsCtx, tasks = s.tasks] {
    tasks->Run(jobsCtx);
    return common::Error();
  });
  jobs.Go([&jobsCtx, vault = s.vault] {
    vault->PeriodicCleanExpiredSessions(jobsCtx);
    return common::Error();
  });
  jobs.Go([&jobsCtx, tokenCache = s.tokenCache] {
    tokenCache->StartPeriodicTTLCheck(jobsCtx);
    return common::Error();
  });
  jobs.Go([&jobsCtx, cleaner = s.cleaner] {
    cleaner->StartPeriodicClean(jobsCtx);
    return common::Error();
  });

  // Serve until stopped, then wait for every job.
  jobsCtx.Wait();
  // Written as soon as the context ends, after a job's failure as well as after a normal stop; the
  // jobs may still be winding down.
  logger.Info("app ctx is done, stopping");
  return jobs.Wait();
}

}  // namespace

common::Result<common::Level> convertLogLevel(const std::string& text) { return common::ParseLevel(text); }

common::ExitResult Main(const common::Context& stop, const std::string& version, const std::vector<std::string>& args) {
  // Each call below registers a flag and gives a handle to its value. The handles are read with *
  // only after ParseCommandLine; before that they cannot reflect the command line.
  common::FlagSet flags("stowd");
  // 53687091200 is 50 GiB (50 × 1024³), and the chunk limit below, 10485760, is 10 MiB.
  auto maxUploadSize = flags.Uint("max-upload-size", 53687091200, "Max size of uploading file");
  auto maxChunkSize = flags.Uint("max-chunk-size", 10485760, "Max size of upload/download chunk");
  auto taskTTL = flags.DurationFlag("task-ttl", 10min, "TTL of task info after completion");
  auto taskCheckPeriod = flags.DurationFlag("task-check-period", 10min, "Period of task TTL expiration check");
  auto passwordSessionTimeout = flags.DurationFlag("password-session-timeout", 30s,
                                                   "Password challenge response session timeout");
  auto passwordSessionCheckPeriod = flags.DurationFlag("password-session-check-period", 60s,
                                                       "Password challenge response session expiration check period");
  auto tmpDir = flags.String("tmp-dir", osTempDir(), "Directory for application temporary files");
  auto logLevel = flags.String("log-level", "info", "Logging level");
  auto alias = flags.String("alias", "", "Alias to disk");
  auto disk = flags.String("disk", "", "Path to disk");
  auto userAPIAddr = flags.String("parcelo-url", "", "Base URL to parcelo cluster");
  auto userAPITimeout = flags.DurationFlag("parcelo-timeout", 1s, "parcelo http request timeout");
  auto boxID = flags.String("box-id", "", "Box ID");
  auto port = flags.Uint("port", 8080, "HTTP server port");
  auto validTokenTTL = flags.DurationFlag("valid-token-ttl", 60s, "Valid auth token TTL");
  auto tokenTTLCheckPeriod = flags.DurationFlag("token-ttl-check-period", 70s, "Auth tokens TTL check period");
  auto systemCleanPeriod = flags.DurationFlag("system-clean-period", 5min, "System folder cleaning period");
  auto systemContentTTL = flags.DurationFlag("system-content-ttl", 24h, "System folder content TTL");
  // Left empty here because the fallback depends on the final -tmp-dir: with -tmp-dir /data,
  // BuildServices uses /data/stowd-thumbnails.
  auto thumbnailCacheDir = flags.String("thumbnail-cache-dir", "",
                                        "Directory for cached thumbnails (empty: stowd-thumbnails in -tmp-dir)");
  auto thumbnailCacheSize = flags.Uint("thumbnail-cache-size", 268435456, "Max total size of cached thumbnails");
  // Set before parsing, since a bad option prints this text. The lambda refers to flags and
  // version, which both last until Main returns.
  flags.SetUsage([&flags, &version](std::ostream& out) {
    out << "stowd (version: " << version << ")\n\nUsage:\n  stowd [flags]\n\nFlags:\n";
    flags.PrintDefaults(out);
  });
  // A filled status means the run ends here with that exit code, before any environment secret is
  // read or any service built.
  if (auto status = flags.ParseCommandLine(args, std::cerr)) return *status;

  APIOptions o;
  o.MaxUploadSize = *maxUploadSize;
  o.MaxChunkSize = *maxChunkSize;
  o.TaskTTL = *taskTTL;
  o.TaskCheckPeriod = *taskCheckPeriod;
  o.PasswordSessionTimeout = *passwordSessionTimeout;
  o.PasswordSessionCheckPeriod = *passwordSessionCheckPeriod;
  o.TmpDir = *tmpDir;
  o.LogLevel = *logLevel;
  o.Alias = *alias;
  o.Disk = *disk;
  // This password and BOX_TOKEN below come from the environment and have no flag, so they appear
  // neither in the argument list nor in the usage text.
  o.DiskPassword = envOrEmpty("DISK_PASSWORD");
  o.UserAPI = std::make_shared<user::API>(*userAPIAddr, *boxID, envOrEmpty("BOX_TOKEN"),
                                          common::HttpClient(*userAPITimeout));
  o.Port = *port;
  o.ValidTokenTTL = *validTokenTTL;
  o.TokenTTLCheckPeriod = *tokenTTLCheckPeriod;
  o.SystemCleanPeriod = *systemCleanPeriod;
  o.SystemContentTTL = *systemContentTTL;
  o.Version = version;
  o.ThumbnailCacheDir = *thumbnailCacheDir;
  o.ThumbnailCacheSize = *thumbnailCacheSize;
  return Run(stop, o);
}

common::ExitResult Run(const common::Context& stop, const APIOptions& options) {
  // Run owns its copy for the life of the process.
  const APIOptions opts = options;

  // What cannot work is refused before any log line is written.
  auto level = convertLogLevel(opts.LogLevel);
  // The level comes first because the logger is built from it; a refusal here or in checkPeriods
  // returns while no logger exists yet.
  if (!level) return std::unexpected(common::FatalError{level.error(), false});
  if (auto err = checkPeriods(opts)) return std::unexpected(common::FatalError{err, false});

  // One JSON logger for every service.
  common::Logger logger = common::Logger::Json(stdout, *level, {{"version", opts.Version}});
  // Takes stop as well, because the key pool and the WebRTC manager are given it directly instead
  // of the job group's context.
  auto services = BuildServices(stop, opts, logger);
  if (!services) return std::unexpected(common::FatalError{services.error()});
  // Blocks for the whole serving time. An error skips the closing log line, so "app shutdown is
  // complete" appears only when every job ended without one.
  if (auto err = runJobs(stop, opts, *services, logger)) return std::unexpected(common::FatalError{err});
  logger.Info("app shutdown is complete");
  return 0;
}

}  // namespace stowd::app
