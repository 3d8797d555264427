#include "stowd/app/internal/transport/web/server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/heap_trimmer.h"
#include "common/http_server.h"
#include "stowd/app/internal/transport/web/file_download_handler.h"
#include "stowd/app/internal/transport/web/file_handler.h"
#include "stowd/app/internal/transport/web/file_upload_handler.h"
#include "stowd/app/internal/transport/web/folder_handler.h"
#include "stowd/app/internal/transport/web/middleware.h"
#include "stowd/app/internal/transport/web/p2p.h"
#include "stowd/app/internal/transport/web/password_auth_handler.h"
#include "stowd/app/internal/transport/web/task_handler.h"
#include "stowd/app/internal/transport/web/thumbnail_handler.h"

namespace stowd::web {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);
// No request for this long ends a burst: the heap is trimmed then.
constexpr auto kTrimAfterQuiet = std::chrono::milliseconds(500);

constexpr const char* kMaxConnectionsEnv = "STOWD_MAX_CONNECTIONS";
// A new connection sends its first request head within this time; one that
// only holds a place is closed.
constexpr auto kFirstHeadLimit = std::chrono::seconds(10);

void health(common::http::Exchange& ex) { ex.res.result(200); }

// Where each request runs. The gate (CORS, then the token) runs on the I/O
// thread before the body is read; a token the cache does not know moves it
// to a worker while the user API answers. Handlers run on the worker pool
// (files, compression, encryption and key derivation, archives, the vault),
// except these, which never block: the health answer and the task lookup (a
// map under the registry's lock).
bool runsOnIoThread(const common::http::Exchange& ex) { return ex.path == "/health" || ex.path.starts_with("/task/"); }

// A chunk upload starts on its worker as soon as the gate lets it in and
// takes its body as it arrives: a plain chunk goes to the file piece by
// piece while the next piece is received.
bool streamsBody(const common::http::Exchange& ex) {
  return ex.req.method() == boost::beast::http::verb::patch && ex.path.starts_with("/files/");
}

// Handlers that should learn when their client has gone: an offer waits for
// its negotiation and holds a peer meanwhile; an encoded chunk holds a share
// of the chunk budget while it is made.
bool watchesClient(const common::http::Exchange& ex) {
  using boost::beast::http::verb;
  return (ex.req.method() == verb::post && ex.path == "/webrtc/offer") ||
         (ex.req.method() == verb::get && ex.path == "/download");
}

}  // namespace

common::Error RunHTTP(const common::Context& stop, const Deps& deps) {
  std::string addr = ":" + std::to_string(deps.port);

  auto router = std::make_shared<common::http::Router>();
  if (deps.fileService) initFileHandler(*router, deps.fileService);
  if (deps.downloadService) initFileDownloadHandler(*router, deps.downloadService);
  if (deps.uploadService) initFileUploadHandler(*router, deps.uploadService, deps.maxUploadSize, deps.maxChunkSize);
  if (deps.folderService) initFolderHandler(*router, deps.folderService);
  if (deps.taskService) initTaskHandler(*router, deps.taskService);
  if (deps.vault) initPasswordAuthHandler(*router, deps.vault);
  if (deps.webrtcManager) initWebRTCHandler(*router, deps.webrtcManager);
  if (deps.thumbnailService) initThumbnailHandler(*router, deps.thumbnailService);
  router->Handle("GET /health", health);

  tokenAuthMiddleware tokenAuth(deps.tokenChecker, deps.logger);
  common::http::Server::Options serverOptions;
  serverOptions.gate = cors(tokenAuth.wrap([](common::http::Exchange& ex, bool) {
    ex.streamBody = streamsBody(ex);
    ex.watchClient = watchesClient(ex);
    return common::http::Admit::Pass;
  }));
  serverOptions.runInline = runsOnIoThread;
  // Bodies past the largest chunk are flagged rather than read, so a chunk
  // of maxChunkSize + 1 bytes is refused (413) without buffering more.
  if (deps.maxChunkSize > 0) serverOptions.bodyLimit = deps.maxChunkSize;
  if (const char* cap = std::getenv(kMaxConnectionsEnv); cap && *cap) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cap, &end, 10);
    if (*end == '\0' && n > 0)
      serverOptions.maxConnections = size_t(n);
    else
      deps.logger.Warn("ignoring invalid " + std::string(kMaxConnectionsEnv), {{"value", std::string(cap)}});
  }
  // Connections that only hold a place cannot lock others out: one source
  // address may hold half of the cap, and an eighth of it is kept for
  // loopback, where burrowd connects from.
  serverOptions.firstHeadTimeout = kFirstHeadLimit;
  serverOptions.perAddress = std::max<size_t>(1, (serverOptions.maxConnections + 1) / 2);
  serverOptions.loopbackReserve = serverOptions.maxConnections / 8;
  serverOptions.logger = deps.logger;
  // Chunks of several MiB stay on the heap for speed while requests come;
  // once they stop, the heap goes back towards its size at rest.
  common::HeapTrimmer trimmer(kTrimAfterQuiet);
  common::http::Server server(
      [router, &trimmer](common::http::Exchange& ex) {
        // Those on the I/O thread hold nothing large.
        if (runsOnIoThread(ex)) return (*router)(ex);
        // Until its reply is sent: a slow reader holds its reply meanwhile.
        ex.heldUntilSent.push_back(std::make_shared<common::HeapTrimmer::Scope>(trimmer));
        (*router)(ex);
      },
      serverOptions);

  deps.logger.Info("Starting http_api server", {{"addr", addr}});
  if (deps.port > 65535)
    return common::Error::New("listen and serve error: listen tcp: address " + std::to_string(deps.port) +
                              ": invalid port");
  if (auto err = server.Listen("", uint16_t(deps.port))) return common::Error::Wrap("listen and serve error: %w", err);
  auto result = common::http::ServeUntil(server, stop, kShutdownLimit,
                                         [&] { deps.logger.Info("http server ctx is done, stopping"); });
  if (result.serve) return common::Error::Wrap("listen and serve error: %w", result.serve);
  if (result.shutdown) return common::Error::Wrap("shutdown error: %w", result.shutdown);
  deps.logger.Info("http server is stopped");
  return common::Error();
}

}  // namespace stowd::web
