// The storage server's HTTP frame: route table, wrappers and the server's
// life from start to orderly stop.
#pragma once

#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/log.h"
#include "stowd/app/internal/auth/token_checker.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/file/file_service.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/folder/folder.h"
#include "stowd/app/internal/tasks/task.h"
#include "stowd/app/internal/thumbnail/service.h"
#include "stowd/app/internal/transport/webrtc/manager.h"
#include "stowd/app/internal/vault/vault.h"

namespace stowd::web {

// Everything the handlers need, handed over by the program's entry. Each
// handler shares its service with the entry, as every service does.
struct Deps {
  uint64_t port = 0;
  common::Logger logger;
  uint64_t maxUploadSize = 0;  // announced by the upload routes
  uint64_t maxChunkSize = 0;   // the largest request body read
  // A missing service leaves its routes out (tests of the frame alone).
  std::shared_ptr<const file::Service> fileService;
  std::shared_ptr<const file::DownloadService> downloadService;
  std::shared_ptr<const file::UploadService> uploadService;
  std::shared_ptr<const folder::Service> folderService;
  std::shared_ptr<tasks::Service> taskService;
  std::shared_ptr<auth::TokenChecker> tokenChecker;  // the token cache
  std::shared_ptr<vault::Service> vault;
  std::shared_ptr<webrtc::WebRTCManager> webrtcManager;
  std::shared_ptr<thumbnail::Service> thumbnailService;
};

// Serves plain HTTP on every interface at ":<port>" until stop fires, then
// drains running requests for at most 10 seconds and returns. Fails when it
// cannot listen or serve ("listen and serve error: ...") or cannot drain in
// time ("shutdown error: ...").
common::Error RunHTTP(const common::Context& stop, const Deps& deps);

}  // namespace stowd::web
