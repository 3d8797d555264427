#include "stowd/app/internal/app/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/duration.h"
#include "common/flags.h"
#include "common/sync.h"
#include "stowd/app/internal/auth/service.h"
#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/cipher/key_pool.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/file/file_service.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/folder/cleaner.h"
#include "stowd/app/internal/folder/folder.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/fs/folder.h"
#include "stowd/app/internal/fs/tmp_storage.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/tasks/task.h"
#include "stowd/app/internal/thumbnail/service.h"
#include "stowd/app/internal/transport/web/server.h"
#include "stowd/app/internal/transport/webrtc/manager.h"
#include "stowd/app/internal/user/api.h"
#include "stowd/app/internal/vault/vault.h"

namespace stowd::app {

namespace {

using namespace std::chrono_literals;

// Each disk's folder for archives of folder downloads.
constexpr const char* kSystemDirName = ".system";

std::string osTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A ticker cannot run on a zero or negative period.
common::Error checkPeriods(const APIOptions& o) {
  const std::pair<const char*, common::Duration> periods[] = {
      {"-task-check-period", o.TaskCheckPeriod},
      {"-password-session-check-period", o.PasswordSessionCheckPeriod},
      {"-token-ttl-check-period", o.TokenTTLCheckPeriod},
      {"-system-clean-period", o.SystemCleanPeriod},
  };
  for (const auto& [name, d] : periods) {
    if (d <= common::Duration(0))
      return common::Error::New(std::string("invalid value ") + common::Quote(common::FormatDuration(d)) + " for " +
                                name + ": the period must be positive");
  }
  return {};
}

}  // namespace

common::Result<common::Level> convertLogLevel(const std::string& text) {
  auto level = common::ParseLevel(text);
  if (!level) return common::Fail(common::Error::New("unknown log level: " + text));
  return level;
}

common::ExitResult Main(const common::Context& stop, const std::string& version, const std::vector<std::string>& args) {
  common::FlagSet flags("stowd");
  auto maxUploadSize = flags.Uint("max-upload-size", 53687091200, "Max size of uploading file");
  auto maxChunkSize = flags.Uint("max-chunk-size", 10485760, "Max size of upload/download chunk");
  auto taskTTL = flags.DurationFlag("task-ttl", 10min, "TTL of task info after completion");
  auto taskCheckPeriod = flags.DurationFlag("task-check-period", 10min, "Period of task TTL expiration check");
  auto passwordSessionTimeout =
      flags.DurationFlag("password-session-timeout", 30s, "Password challenge response session timeout");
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
  auto thumbnailCacheDir =
      flags.String("thumbnail-cache-dir", "", "Directory for cached thumbnails (empty: stowd-thumbnails in -tmp-dir)");
  auto thumbnailCacheSize = flags.Uint("thumbnail-cache-size", 268435456, "Max total size of cached thumbnails");
  flags.SetUsage([&flags, &version](std::ostream& out) {
    out << "stowd (version: " << version << ")\n\nUsage:\n  stowd [flags]\n\nFlags:\n";
    flags.PrintDefaults(out);
  });
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::Ok: break;
    case common::FlagSet::Outcome::Help: return 0;
    case common::FlagSet::Outcome::Error: return 2;
  }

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
  // Run owns its copy for the life of the process. The upload metadata
  // store only names its folder; nothing is touched until an upload.
  const APIOptions opts = options;
  fs::TMPStorage<file::models::UploadMeta> uploadMetaStore(opts.TmpDir);

  // What cannot work is refused before any log line is written.
  auto level = convertLogLevel(opts.LogLevel);
  if (!level) return std::unexpected(common::FatalError{level.error(), false});
  if (auto err = checkPeriods(opts)) return std::unexpected(common::FatalError{err, false});

  // One JSON logger for every service.
  common::Logger logger = common::Logger::Json(stdout, *level, {{"version", opts.Version}});

  // The alias mapping and the disk passwords, one disk each.
  auto aliases = path::New({{opts.Alias, opts.Disk}});
  if (!aliases)
    return std::unexpected(common::FatalError{common::Error::Wrap("path service init error: %w", aliases.error())});
  auto passwords = password::New({{opts.Disk, opts.DiskPassword}});
  if (!passwords)
    return std::unexpected(
        common::FatalError{common::Error::Wrap("password service init error: %w", passwords.error())});

  // The services. The registry runs the background work of the file, upload
  // and folder services; the vault and the download and upload services
  // read the disk passwords; the token cache asks the user API.
  auto taskService = std::make_shared<tasks::Service>(opts.TaskTTL, opts.TaskCheckPeriod, logger);
  auto aliasMap = std::make_shared<const path::Path>(*aliases);
  auto disk = std::make_shared<const fs::File>();
  auto chunkCompressor = std::make_shared<const compressor::Service>();
  auto chunkCipher = std::make_shared<const cipher::Service>();
  // Keys of encrypted chunks are derived ahead while the server is idle;
  // every transport's downloads go through this one service and its pool.
  std::shared_ptr<cipher::KeyPool> downloadKeys;
  if (!opts.DiskPassword.empty())
    downloadKeys = std::make_shared<cipher::KeyPool>(std::vector<std::string>{opts.DiskPassword}, stop);
  auto downloadCipher = std::make_shared<const cipher::Service>(downloadKeys);
  auto fileService = std::make_shared<file::Service>(file::Service::Deps{
      .fileFS = disk, .asyncTask = taskService, .path = aliasMap, .logger = logger});
  auto downloadService = std::make_shared<const file::DownloadService>(file::DownloadService::Deps{
      .downloadFS = disk,
      .compressor = chunkCompressor,
      .cipher = downloadCipher,
      .path = aliasMap.get(),
      .passwordService = &*passwords,
      .maxChunkSize = opts.MaxChunkSize,
      .logger = logger,
  });
  auto uploadService = std::make_shared<const file::UploadService>(file::UploadService::Deps{
      .uploadFS = disk,
      .cipher = chunkCipher,
      .compressor = chunkCompressor,
      .tmpStorage = uploadMetaStore,
      .path = aliasMap.get(),
      .passwordService = &*passwords,
      .asyncTask = taskService,
      .maxSize = opts.MaxUploadSize,
      .logger = logger,
  });
  uploadService->RollBackUnfinishedChunks();
  auto folderFS = std::make_shared<const fs::Folder>();
  auto folderService = std::make_shared<folder::Service>(folder::Service::Deps{
      .folderFS = folderFS,
      .path = aliasMap,
      .asyncTask = taskService,
      .foldersArchiveDirName = kSystemDirName,
      .logger = logger,
  });
  std::vector<std::string> disks;
  for (const auto& [alias, diskPath] : aliasMap->Alias2Disk()) disks.push_back(diskPath);
  auto cleaner = std::make_shared<folder::Cleaner>(folder::Cleaner::Deps{
      .cleanTargets = folder::CleanTargets(disks, kSystemDirName),
      .folderStatFS = folderFS,
      .cleanPeriod = opts.SystemCleanPeriod,
      .modTimeTTL = opts.SystemContentTTL,
      .logger = logger,
  });
  auto vaultService = std::make_shared<vault::Service>(opts.PasswordSessionTimeout, opts.PasswordSessionCheckPeriod,
                                                       *aliasMap, *passwords, logger);
  auto thumbnails = thumbnail::New(thumbnail::Service::Deps{
      .cacheDir = opts.ThumbnailCacheDir.empty() ? opts.TmpDir + "/stowd-thumbnails" : opts.ThumbnailCacheDir,
      .cacheBytes = opts.ThumbnailCacheSize,
      .compressor = chunkCompressor,
      .cipher = downloadCipher,
      .path = aliasMap.get(),
      .passwordService = &*passwords,
      .logger = logger,
  });
  if (!thumbnails)
    return std::unexpected(common::FatalError{common::Error::Wrap("thumbnail service init error: %w", thumbnails.error())});
  auto tokenCache = std::make_shared<auth::Service>(auth::Service::Deps{
      .validTokenTTL = opts.ValidTokenTTL,
      .tokenTTLCheckPeriod = opts.TokenTTLCheckPeriod,
      .checker = opts.UserAPI,
      .logger = logger,
  });

  // The WebRTC manager closes its connections by itself once stop fires.
  auto webrtcOptions = webrtc::OptionsFromEnv();
  if (!webrtcOptions)
    return std::unexpected(
        common::FatalError{common::Error::Wrap("webrtc manager init error: %w", webrtcOptions.error())});
  auto webrtcManager = webrtc::NewManager(stop, downloadService, uploadService, *webrtcOptions);
  if (!webrtcManager)
    return std::unexpected(
        common::FatalError{common::Error::Wrap("webrtc manager init error: %w", webrtcManager.error())});

  // The long-lived jobs, each on its own thread, each watching stop.
  common::Error failure;
  {
    // A job that fails stops the others; its error ends the process.
    common::TaskGroup jobs(stop);
    const common::Context& jobsCtx = jobs.Ctx();
    web::Dependencies deps{
        .port = opts.Port,
        .logger = logger,
        .maxUploadSize = opts.MaxUploadSize,
        .maxChunkSize = opts.MaxChunkSize,
        .fileService = fileService,
        .downloadService = downloadService,
        .uploadService = uploadService,
        .folderService = folderService,
        .taskService = taskService,
        .tokenChecker = tokenCache,
        .vault = vaultService,
        .webrtcManager = *webrtcManager,
        .thumbnailService = *thumbnails,
    };
    jobs.Go([&jobsCtx, deps] { return web::RunHTTP(jobsCtx, deps); });
    jobs.Go([&jobsCtx, taskService] {
      taskService->Run(jobsCtx);
      return common::Error();
    });
    jobs.Go([&jobsCtx, vaultService] {
      vaultService->PeriodicCleanExpiredSessions(jobsCtx);
      return common::Error();
    });
    jobs.Go([&jobsCtx, tokenCache] {
      tokenCache->StartPeriodicTTLCheck(jobsCtx);
      return common::Error();
    });
    jobs.Go([&jobsCtx, cleaner] {
      cleaner->StartPeriodicClean(jobsCtx);
      return common::Error();
    });

    // Serve until stopped, then wait for every job.
    jobsCtx.Wait();
    logger.Info("app ctx is done, stopping");
    failure = jobs.Wait();
  }
  if (failure) return std::unexpected(common::FatalError{failure});
  logger.Info("app shutdown is complete");
  return 0;
}

}  // namespace stowd::app
