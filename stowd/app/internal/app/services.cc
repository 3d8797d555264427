#include "stowd/app/internal/app/services.h"

#include <string>
#include <vector>

#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/cipher/key_pool.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/fs/folder.h"
#include "stowd/app/internal/fs/tmp_storage.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"

namespace stowd::app {

namespace {

// Each disk's folder for archives of folder downloads.
constexpr const char* kSystemDirName = ".system";

}  // namespace

common::Result<Services> BuildServices(const common::Context& stop, const APIOptions& opts,
                                       const common::Logger& logger) {
  // The alias mapping and the disk passwords, one disk each.
  auto aliases = path::New({{opts.Alias, opts.Disk}});
  if (!aliases) return common::Fail(common::Error::Wrap("path service init error: %w", aliases.error()));
  auto passwords = password::New({{opts.Disk, opts.DiskPassword}});
  if (!passwords) return common::Fail(common::Error::Wrap("password service init error: %w", passwords.error()));
  auto aliasMap = std::make_shared<const path::Path>(std::move(*aliases));
  auto diskPasswords = std::make_shared<const password::Service>(std::move(*passwords));

  // The layers below the services: the disk and the chunk codecs. The upload
  // metadata store only names its folder; nothing is touched until an upload.
  auto disk = std::make_shared<const fs::File>();
  auto folderFS = std::make_shared<const fs::Folder>();
  fs::TMPStorage<file::models::UploadMeta> uploadMetaStore(opts.TmpDir);
  auto chunkCompressor = std::make_shared<const compressor::Service>();
  auto chunkCipher = std::make_shared<const cipher::Service>();
  // Keys of encrypted chunks are derived ahead while the server is idle;
  // every transport's downloads go through this one service and its pool.
  std::shared_ptr<cipher::KeyPool> downloadKeys;
  if (!opts.DiskPassword.empty())
    downloadKeys = std::make_shared<cipher::KeyPool>(std::vector<std::string>{opts.DiskPassword}, stop);
  auto downloadCipher = std::make_shared<const cipher::Service>(downloadKeys);

  // The registry runs the background work of the file, upload and folder
  // services; the vault and the download and upload services read the disk
  // passwords; the token cache asks the user API.
  Services s;
  s.tasks = std::make_shared<tasks::Service>(tasks::Service::Deps{
      .taskTTL = opts.TaskTTL,
      .checkTaskPeriod = opts.TaskCheckPeriod,
      .logger = logger,
  });
  s.file = std::make_shared<const file::Service>(file::Service::Deps{
      .fileFS = disk,
      .asyncTask = s.tasks,
      .path = aliasMap,
      .logger = logger,
  });
  s.download = std::make_shared<const file::DownloadService>(file::DownloadService::Deps{
      .downloadFS = disk,
      .compressor = chunkCompressor,
      .cipher = downloadCipher,
      .path = aliasMap,
      .passwordService = diskPasswords,
      .maxChunkSize = opts.MaxChunkSize,
      .logger = logger,
  });
  s.upload = std::make_shared<const file::UploadService>(file::UploadService::Deps{
      .uploadFS = disk,
      .cipher = chunkCipher,
      .compressor = chunkCompressor,
      .tmpStorage = uploadMetaStore,
      .path = aliasMap,
      .passwordService = diskPasswords,
      .asyncTask = s.tasks,
      .maxSize = opts.MaxUploadSize,
      .logger = logger,
  });
  s.upload->RollBackUnfinishedChunks();
  s.folder = std::make_shared<const folder::Service>(folder::Service::Deps{
      .folderFS = folderFS,
      .path = aliasMap,
      .asyncTask = s.tasks,
      .foldersArchiveDirName = kSystemDirName,
      .logger = logger,
  });
  std::vector<std::string> disks;
  for (const auto& [alias, diskPath] : aliasMap->Alias2Disk()) disks.push_back(diskPath);
  s.cleaner = std::make_shared<const folder::Cleaner>(folder::Cleaner::Deps{
      .cleanTargets = folder::CleanTargets(disks, kSystemDirName),
      .folderStatFS = folderFS,
      .cleanPeriod = opts.SystemCleanPeriod,
      .modTimeTTL = opts.SystemContentTTL,
      .logger = logger,
  });
  s.vault = std::make_shared<vault::Service>(vault::Service::Deps{
      .sessionTimeout = opts.PasswordSessionTimeout,
      .sessionCheckPeriod = opts.PasswordSessionCheckPeriod,
      .path = aliasMap,
      .passwordService = diskPasswords,
      .logger = logger,
  });
  s.tokenCache = std::make_shared<auth::Service>(auth::Service::Deps{
      .validTokenTTL = opts.ValidTokenTTL,
      .tokenTTLCheckPeriod = opts.TokenTTLCheckPeriod,
      .checker = opts.UserAPI,
      .logger = logger,
  });
  auto thumbnails = thumbnail::New(thumbnail::Service::Deps{
      .cacheDir = opts.ThumbnailCacheDir.empty() ? opts.TmpDir + "/stowd-thumbnails" : opts.ThumbnailCacheDir,
      .cacheBytes = opts.ThumbnailCacheSize,
      .compressor = chunkCompressor,
      .cipher = downloadCipher,
      .path = aliasMap,
      .passwordService = diskPasswords,
      .logger = logger,
  });
  if (!thumbnails) return common::Fail(common::Error::Wrap("thumbnail service init error: %w", thumbnails.error()));
  s.thumbnails = *thumbnails;

  auto webrtcOptions = webrtc::OptionsFromEnv();
  if (!webrtcOptions) return common::Fail(common::Error::Wrap("webrtc manager init error: %w", webrtcOptions.error()));
  auto webrtcManager = webrtc::NewManager(stop, s.download, s.upload, s.thumbnails, *webrtcOptions);
  if (!webrtcManager) return common::Fail(common::Error::Wrap("webrtc manager init error: %w", webrtcManager.error()));
  s.webrtcManager = *webrtcManager;
  return s;
}

}  // namespace stowd::app
