// In-process HTTP: a router with the handlers under test on a live loopback
// server, and a client call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/http_client.h"
#include "common/http_server.h"

namespace stowd::testing {

struct LiveServer {
  common::http::Router router;
  std::unique_ptr<common::http::Server> server;
  std::thread serving;
  std::string base;

  void Start(common::http::Server::Options opts = {}) {
    server = std::make_unique<common::http::Server>([this](common::http::Exchange& ex) { router(ex); }, opts);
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

inline std::string B64(const std::string& s) { return common::Base64Encode(s); }

}  // namespace stowd::testing

#include <cstdio>
#include <sstream>

#include "common/log.h"

namespace stowd::testing {

// A JSON logger whose lines the test can read back.
class LogLines {
 public:
  LogLines() : file_(std::tmpfile()), logger_(common::Logger::Json(file_, common::Level::Debug)) {}
  ~LogLines() { std::fclose(file_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const common::Logger& logger() const { return logger_; }
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // Number of records holding every given fragment.
  int Count(std::initializer_list<std::string> fragments) const {
    std::istringstream in(Text());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  FILE* file_;
  common::Logger logger_;
};

}  // namespace stowd::testing
