#include "stowd/app/internal/transport/web/server.h"

#include <chrono>
#include <thread>

#include "common/http_server.h"
#include "stowd/app/internal/transport/web/file_download_handler.h"
#include "stowd/app/internal/transport/web/file_handler.h"
#include "stowd/app/internal/transport/web/file_upload_handler.h"
#include "stowd/app/internal/transport/web/folder_handler.h"
#include "stowd/app/internal/transport/web/middleware.h"
#include "stowd/app/internal/transport/web/p2p.h"
#include "stowd/app/internal/transport/web/password_auth_handler.h"
#include "stowd/app/internal/transport/web/task_handler.h"

namespace stowd::web {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

void health(common::http::Exchange& ex) { ex.res.result(200); }

}  // namespace

void RunHTTP(const common::Context& stop, const Dependencies& deps) {
  std::string addr = ":" + std::to_string(deps.port);

  // Routes in the order of the API table.
  auto router = std::make_shared<common::http::Router>();
  if (deps.fileService) initFileHandler(*router, deps.fileService);
  if (deps.downloadService) initFileDownloadHandler(*router, *deps.downloadService);
  if (deps.uploadService)
    initFileUploadHandler(*router, *deps.uploadService, deps.maxUploadSize, deps.maxChunkSize);
  if (deps.folderService) initFolderHandler(*router, deps.folderService);
  initTaskHandler(*router, deps.taskService);
  // The handler keeps a reference; deps.vault outlives the server below.
  if (deps.vault) initPasswordAuthHandler(*router, *deps.vault);
  if (deps.webrtcManager) initWebRTCHandler(*router, deps.webrtcManager);
  router->Handle("GET /health", health);

  tokenAuthMiddleware tokenAuth(deps.tokenChecker, deps.logger);
  auto handler = cors(tokenAuth.wrap([router](common::http::Exchange& ex) { (*router)(ex); }));
  // Bodies past the largest chunk are flagged rather than read, so a chunk
  // of maxChunkSize + 1 bytes is refused (413) without buffering more.
  common::http::Server::Options serverOptions;
  if (deps.maxChunkSize > 0) serverOptions.bodyLimit = deps.maxChunkSize;
  common::http::Server server(handler, serverOptions);

  deps.logger.Info("Starting http_api server", {{"addr", addr}});
  if (deps.port > 65535)
    common::Fatal("listen and serve error: listen tcp: address " + std::to_string(deps.port) + ": invalid port");
  if (auto err = server.Listen("", uint16_t(deps.port)))
    common::Fatal(common::Error::Wrap("listen and serve error: %w", err).Message());
  std::thread serving([&server] {
    if (auto err = server.Serve()) common::Fatal(common::Error::Wrap("listen and serve error: %w", err).Message());
  });

  stop.Wait();
  deps.logger.Info("http server ctx is done, stopping");
  auto [limit, cancel] = common::WithTimeout(common::Context(), kShutdownLimit);
  if (auto err = server.Shutdown(limit)) common::Fatal(common::Error::Wrap("shutdown error: %w", err).Message());
  cancel();
  serving.join();
  deps.logger.Info("http server is stopped");
}

}  // namespace stowd::web
