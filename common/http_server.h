// A small HTTP/1.1 server on Boost.Beast with a method-and-path router.
//
// One acceptor and a few I/O threads (one per core by default) serve every
// connection asynchronously: a connection costs a socket and a small buffer,
// never a thread. Each connection reads a request head, asks the gate
// whether to go on, reads the body, runs the handler and writes the reply.
// Handlers run on a bounded pool of worker threads, so they may block on
// files, crypto and outbound calls; those the caller marks as never
// blocking run on the I/O thread instead. Deadlines cut off a head that
// takes too long, a body or reply that stops moving and an idle keep-alive
// connection. Shutdown stops accepting, closes idle connections and waits
// for running requests, up to the caller's limit. A handler that marks its
// response chunked has it sent chunked. The gate may let a handler take its
// body as it arrives instead of whole.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct BodyPipe;

// One request and the reply being built for it.
struct Exchange {
  Request req;
  Response res;
  std::string path;      // percent-decoded path, without the query
  std::string rawQuery;  // text after '?', undecoded
  std::map<std::string, std::string> params;  // named route segments
  bool bodyTooLarge = false;  // the body passed the server's limit and was cut off
  Context ctx;                // fires when the server is closed by force
  std::string remoteAddr;
  // Set by the gate for a request whose handler takes a body of known
  // length as it arrives, with ReadBody, rather than whole in req.body():
  // the handler then runs while the body is still coming, and what it
  // leaves unread is read and dropped before the reply. A body the server
  // keeps whole anyway (chunked, past the limit, already here with the head)
  // is in req.body() as usual: BodyStreams() tells which.
  bool streamBody = false;
  std::shared_ptr<BodyPipe> bodyPipe;  // the server's, while the body streams

  std::string Method() const { return std::string(req.method_string()); }
  // Header value ("" when absent).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(const std::string& name) const;
  // Value of the first cookie with this name; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Query value by name, decoded ("" when absent).
  std::string Query(std::string_view name) const;

  bool BodyStreams() const { return bodyPipe != nullptr; }
  // The body's length, streamed or whole.
  size_t BodySize() const;
  // The next bytes of a streamed body, at most n; 0 at its end; an error
  // when the connection ended first. Waits for bytes to arrive.
  Result<size_t> ReadBody(char* p, size_t n);
};

using Handler = std::function<void(Exchange&)>;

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

// Routes "METHOD /path/{name}" patterns. A GET route also serves HEAD unless
// a HEAD route for the same pattern exists. No match: 404; a path known only
// under other methods: 405 with Allow.
class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void operator()(Exchange& ex) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& r, const std::vector<std::string_view>& segs,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// Plain-text reply helpers.
void WriteText(Response& res, unsigned status, std::string body);

class Server {
 public:
  struct Options {
    size_t bodyLimit = size_t(64) << 20;
    size_t headerLimit = size_t(1) << 20;
    Gate gate = nullptr;               // none: every request passes
    InlinePolicy runInline = nullptr;  // none: every handler runs on the worker pool
    unsigned ioThreads = 0;  // 0: one per core
    unsigned workers = 64;   // started as needed, never more than this
    // Connections beyond this are answered 503 and closed.
    size_t maxConnections = 1024;
    // A whole request head, from its first byte.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(60);
    // No byte of a body received, or of a reply sent, for this long.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(120);
    // A keep-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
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

}  // namespace common::http
