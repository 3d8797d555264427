// A small HTTP/1.1 server on Boost.Beast with a method-and-path router.
//
// One acceptor and a few I/O threads (one per core by default) serve every
// connection asynchronously: a connection costs a socket and a small buffer,
// never a thread. Each connection reads a request head, asks the gate
// whether to go on, reads the body, runs the handler and writes the reply
// (see http_connection.h for its life). Handlers run on a bounded pool of
// worker threads, so they may block on files, crypto and outbound calls;
// those the caller marks as never blocking run on the I/O thread instead.
// Deadlines cut off a head that takes too long, a body or reply that stops
// moving and an idle keep-alive connection. The connection cap may be shared
// out by source address, with room kept for loopback. Shutdown stops
// accepting, closes idle connections and waits for running requests, up to
// the caller's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http_exchange.h"
#include "common/http_router.h"
#include "common/log.h"

namespace common::http {

// What the gate decides about a request whose head has arrived.
enum class Admit {
  Pass,      // read the body and run the handler
  Reply,     // send ex.res now; an unread body closes the connection
  Blocking,  // cannot tell without blocking: ask again on a worker thread
};
// Runs after the head and before any byte of the body is read (and before
// "100 Continue"). It is first called on the I/O thread with mayBlock false,
// where it must not block; if it answers Blocking it is called once more on
// a worker thread with mayBlock true.
using Gate = std::function<Admit(Exchange& ex, bool mayBlock)>;
// True for requests whose handler never blocks: it then runs on the I/O
// thread without a hop to the worker pool.
using InlinePolicy = std::function<bool(const Exchange& ex)>;

class Server {
 public:
  struct Options {
    size_t bodyLimit = size_t(64) << 20;
    size_t headerLimit = size_t(1) << 20;
    Gate gate = nullptr;               // none: every request passes
    InlinePolicy runInline = nullptr;  // none: every handler runs on the worker pool
    unsigned ioThreads = 0;            // 0: one per core
    unsigned workers = 64;             // started as needed, never more than this
    // Connections beyond this are answered 503 and closed.
    size_t maxConnections = 1024;
    // A whole request head, from its first byte.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(60);
    // No byte of a body received, or of a reply sent, for this long.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(120);
    // A keep-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    // A new connection's first whole request head, from the accept; 0: no
    // limit beyond the two above. Later requests keep the idle limit.
    std::chrono::milliseconds firstHeadTimeout{0};
    // The most connections one source address may hold; 0: no share.
    size_t perAddress = 0;
    // Of the cap, this many places only loopback clients may take.
    size_t loopbackReserve = 0;
    // Connection endings are logged here at debug level.
    Logger logger = Logger();
  };
  explicit Server(Handler handler);
  Server(Handler handler, Options options);
  ~Server();  // closes by force and waits for every connection and handler
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; host "" listens on every interface (IPv6 and IPv4).
  Error Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;

  // Runs the I/O threads (the calling one among them) until Shutdown or
  // Close has ended every connection; nil after an orderly stop. Failures to
  // accept or to start a thread are waited out, never returned.
  Error Serve();

  // Graceful stop; when ctx fires first, closes everything by force and
  // returns ctx's error.
  Error Shutdown(const Context& ctx);
  void Close();

  // Connections open right now.
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves on a listening server until stop fires (or serving fails), then
// shuts it down gracefully within limit. onStop, when given, runs once stop
// has fired, before the shutdown.
struct ServeResult {
  Error serve;     // serving failed
  Error shutdown;  // the shutdown passed its limit
};
ServeResult ServeUntil(Server& server, const Context& stop, std::chrono::milliseconds limit,
                       const std::function<void()>& onStop = nullptr);

}  // namespace common::http
