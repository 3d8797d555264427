// A small HTTP/1.1 server on Boost.Beast with a method-and-path router.
//
// Each connection is served on a thread of its own with blocking I/O, so
// handlers may block on files and crypto without stalling other clients and
// never run on the accepting thread. Shutdown stops accepting, closes idle
// connections and waits for running requests, up to the caller's limit.
// A handler that marks its response chunked has it sent chunked.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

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

  std::string Method() const { return std::string(req.method_string()); }
  // Header value ("" when absent).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(const std::string& name) const;
  // Value of the first cookie with this name; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Query value by name, decoded ("" when absent).
  std::string Query(std::string_view name) const;
};

using Handler = std::function<void(Exchange&)>;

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
  static bool match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// Plain-text reply helpers.
void WriteText(Response& res, unsigned status, std::string body);

class Server {
 public:
  struct Options {
    size_t bodyLimit = size_t(64) << 20;
    size_t headerLimit = size_t(1) << 20;
  };
  explicit Server(Handler handler);
  Server(Handler handler, Options options);
  ~Server();  // closes by force and waits for every connection thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; host "" listens on every interface (IPv6 and IPv4).
  Error Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;

  // Accepts until Shutdown or Close; nil after an orderly stop.
  Error Serve();

  // Graceful stop; when ctx fires first, closes everything by force and
  // returns ctx's error.
  Error Shutdown(const Context& ctx);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::http
