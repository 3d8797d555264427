// The request head reader of the HTTP server, through a live server on
// loopback: each input is what one client sends on one connection (any
// number of requests), after which the client stops sending and reads the
// replies until the server closes.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "common/http_server.h"
#include "fuzz/loopback.h"

namespace {

using common::http::Exchange;

struct Live {
  common::http::Router router;
  std::unique_ptr<common::http::Server> server;
  std::thread serving;
  uint16_t port = 0;

  Live() {
    // The handlers read every part of the request that handlers use.
    auto echo = [](Exchange& ex) {
      std::string out = ex.Method() + " " + ex.path + "?" + ex.rawQuery + " " + ex.Header("Content-Type") +
                        ex.Query("name") + ex.Param("id") + ex.Cookie("session").value_or("") +
                        std::to_string(ex.req.body().size());
      common::http::WriteText(ex.res, 200, std::move(out));
    };
    router.Handle("GET /files/{id}", echo);
    router.Handle("POST /files", echo);
    router.Handle("PATCH /files/{id}", echo);
    router.Handle("GET /", echo);
    common::http::Server::Options opts;
    opts.bodyLimit = size_t(64) << 10;
    opts.ioThreads = 1;
    opts.workers = 4;
    opts.gate = [](Exchange& ex, bool) {
      if (ex.Header("X-Refuse") == "1") {
        common::http::WriteText(ex.res, 401, "no");
        return common::http::Admit::Reply;
      }
      return common::http::Admit::Pass;
    };
    server = std::make_unique<common::http::Server>([this](Exchange& ex) { router(ex); }, opts);
    if (auto err = server->Listen("127.0.0.1", 0)) std::abort();
    port = server->Port();
    serving = std::thread([this] { static_cast<void>(server->Serve()); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Once<Live>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Live* live = &fuzz::Once<Live>();
  int fd = fuzz::Connect(live->port);
  fuzz::SetTimeouts(fd, 2000);
  fuzz::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  fuzz::ReadUntil(fd, "");
  fuzz::Close(fd);
  return 0;
}
