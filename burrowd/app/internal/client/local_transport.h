// The connection pool towards the local server, one per tunnel connection and
// shared by its streams. It keeps idle keep-alive connections; at most
// maxIdle, each for at most idleTimeout.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/net.h"

namespace burrowd::client {

class LocalTransport {
 public:
  struct Options {
    common::Duration connectTimeout{};         // limit of one connect
    common::Duration responseHeaderTimeout{};  // from the request sent to the response head
    size_t maxIdle = 1;
    common::Duration idleTimeout = std::chrono::seconds(60);
    common::Duration keepAlive = std::chrono::seconds(30);  // TCP keep-alive period
  };

  LocalTransport(std::string host, std::string port, Options options);
  ~LocalTransport();  // closes the idle connections
  LocalTransport(const LocalTransport&) = delete;
  LocalTransport& operator=(const LocalTransport&) = delete;

  const Options& Opts() const { return opts_; }
  // "host:port" as dialled, for error texts.
  const std::string& Addr() const { return addr_; }

  // An idle connection that still looks open, else a new one; reused tells
  // which. The connect is bounded by connectTimeout and abandoned when ctx
  // fires.
  common::Result<common::net::Socket> Get(const common::Context& ctx, bool* reused);
  // Takes a connection that finished a whole exchange back for reuse.
  void Put(common::net::Socket conn);

 private:
  struct Idle {
    common::net::Socket sock;
    common::Clock::time_point since;
  };
  void sweep();

  std::string host_, port_, addr_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Idle> idle_;                                                // most recently used at the back
  common::Clock::time_point wakeAt_ = common::Clock::time_point::max();  // of the sweeper
  std::thread sweeper_;
};

}  // namespace burrowd::client
