// A router served by a live http::Server on a loopback port, and a client
// call to it. The server is shut down when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "tests/support/files.h"

namespace testing_support {

struct LiveServer {
  common::http::Router router;
  std::unique_ptr<common::http::Server> server;
  std::thread serving;
  std::string base;  // "http://127.0.0.1:<port>"

  void Start(common::http::Server::Options opts = {}) {
    server = std::make_unique<common::http::Server>([this](common::http::Exchange& ex) { router(ex); },
                                                    std::move(opts));
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    base = "http://127.0.0.1:" + std::to_string(server->Port());
    serving = std::thread([this] { EXPECT_FALSE(server->Serve()); });
  }
  ~LiveServer() {
    if (server) {
      auto [ctx, cancel] = common::WithTimeout(common::Context(), std::chrono::seconds(5));
      (void)server->Shutdown(ctx);
    }
    if (serving.joinable()) serving.join();
  }

  // Waits (at most 10 s) until the server holds n connections.
  bool WaitConnections(size_t n) const {
    return WaitFor([&] { return server->Connections() == n; }, std::chrono::seconds(10));
  }

  // One request; an empty response (and a failed expectation) when it
  // could not be made.
  common::HttpResponse Call(const std::string& method, const std::string& path, common::Headers headers = {},
                            std::string body = "") const {
    common::HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto res = common::HttpClient(std::chrono::seconds(30)).Do(common::Context(), r);
    EXPECT_TRUE(res.has_value()) << method << " " << path << ": " << (res ? "" : res.error().Message());
    return res ? *res : common::HttpResponse{};
  }
};

}  // namespace testing_support
