// The connection pool towards the local server, one per tunnel connection and
// shared by its streams. It keeps idle keep-alive connections as bare
// sockets, so that whichever stream takes one next can drive it on its own
// I/O context; at most maxIdle are kept, each for at most idleTimeout.
//
// A stream may instead keep the connection it used last for its own next
// request (no hand-over between I/O contexts, which costs several system
// calls per request); such a connection counts towards maxIdle while kept.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"

namespace burrowd::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

// True when the peer has neither closed the idle connection nor sent anything.
bool LooksOpen(int fd);

class LocalTransport {
 public:
  struct Options {
    common::Duration connectTimeout{};  // limit of one connect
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

  // A connection on io: an idle one that still looks open, else a new one.
  // reused tells which. The connect is bounded by connectTimeout and cut
  // short by closing the stream (from the owner's thread).
  common::Error Get(asio::io_context& io, std::optional<beast::tcp_stream>& out, bool* reused);
  // Hands a connection that finished a whole exchange back for reuse.
  void Put(std::optional<beast::tcp_stream>& conn);

  // Counts one connection kept idle by a stream; false when maxIdle are idle
  // already (then the stream closes it).
  bool Keep();
  // A kept connection is in use again, or closed.
  void Unkeep();

 private:
  struct Idle {
    int fd;
    asio::ip::tcp protocol;
    common::Clock::time_point since;
  };
  void sweep();

  std::string host_, port_, addr_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Idle> idle_;  // most recently used at the back
  size_t kept_ = 0;        // idle connections kept by streams
  common::Clock::time_point wakeAt_ = common::Clock::time_point::max();  // of the sweeper
  std::thread sweeper_;
};

}  // namespace burrowd::client
