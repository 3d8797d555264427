// The storage server's services, built once at start from the options and
// shared by the transports and the background jobs.
//
// One way of wiring holds throughout: a service is built from its own Deps
// struct, which carries settings and the logger by copy and every service or
// layer it uses as a std::shared_ptr to the narrowest interface it calls
// (to const when it only calls const operations). Nothing is held by
// reference or raw pointer, so no service has to outlive another. The HTTP
// handlers are registered the same way: init...Handler(router, the shared
// service).
#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/app/options.h"
#include "stowd/app/internal/auth/service.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/file/file_service.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/folder/cleaner.h"
#include "stowd/app/internal/folder/folder.h"
#include "stowd/app/internal/tasks/task.h"
#include "stowd/app/internal/thumbnail/service.h"
#include "stowd/app/internal/transport/webrtc/manager.h"
#include "stowd/app/internal/vault/vault.h"

namespace stowd::app {

// In the order they are built; they go in the reverse order.
struct Services {
  std::shared_ptr<tasks::Service> tasks;
  std::shared_ptr<const file::Service> file;
  std::shared_ptr<const file::DownloadService> download;
  std::shared_ptr<const file::UploadService> upload;
  std::shared_ptr<const folder::Service> folder;
  std::shared_ptr<const folder::Cleaner> cleaner;
  std::shared_ptr<vault::Service> vault;
  std::shared_ptr<auth::Service> tokenCache;
  std::shared_ptr<thumbnail::Service> thumbnails;
  // Closes its connections by itself once stop fires.
  std::shared_ptr<webrtc::WebRTCManager> webrtcManager;
};

// Builds every service from the options, one logger for all. Unfinished
// chunks of the last run are rolled back here, before any transport starts.
// Fails with "path service init error: ...", "password service init error:
// ...", "thumbnail service init error: ..." or "webrtc manager init error:
// ...".
common::Result<Services> BuildServices(const common::Context& stop, const APIOptions& opts,
                                       const common::Logger& logger);

}  // namespace stowd::app
