// A router served by a live http::Server on a loopback port, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/http_server.h"

namespace common::test_support {

struct LiveServer {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::string base;

  void Start(http::Server::Options opts = {}) {
    server = std::make_unique<http::Server>([this](http::Exchange& ex) { router(ex); }, std::move(opts));
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    base = "http://127.0.0.1:" + std::to_string(server->Port());
    serving = std::thread([this] { EXPECT_FALSE(server->Serve()); });
  }
  ~LiveServer() {
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
      (void)server->Shutdown(ctx);
    }
    if (serving.joinable()) serving.join();
  }
  // Waits (at most 10 s) until the server holds n connections.
  bool WaitConnections(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->Connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace common::test_support
