// One HTTP request and the reply being built for it: what a handler sees.
//
// The server fills in the request and its decoded path and query; the
// handler reads them and sets the reply. A body arrives whole in req.body(),
// or, when the gate asks for it, as a stream the handler reads with
// ReadBody while it still arrives.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class BodyPipe;

// One request and the reply being built for it.
struct Exchange {
  Request req;
  Response res;
  std::string path;                           // percent-decoded path, without the query
  std::string rawQuery;                       // text after '?', undecoded
  std::map<std::string, std::string> params;  // named route segments
  bool bodyTooLarge = false;                  // the body passed the server's limit and was cut off
  // Fires when the server is closed by force, and, for a request whose
  // gate set watchClient, when the client closes its connection while the
  // handler runs.
  Context ctx;
  // Set by the gate for a handler that waits or works long enough for a
  // client's leaving to matter: the connection then watches its socket while
  // the handler runs (a few system calls each request, so only when asked).
  bool watchClient = false;
  std::string remoteAddr;
  // Set by the gate for a request whose handler takes a body of known
  // length as it arrives, with ReadBody, rather than whole in req.body():
  // the handler then runs while the body is still coming, and what it
  // leaves unread is read and dropped before the reply. A body the server
  // keeps whole anyway (chunked, past the limit, already here with the head)
  // is in req.body() as usual: BodyStreams() tells which.
  bool streamBody = false;
  std::shared_ptr<BodyPipe> bodyPipe;  // the server's, while the body streams
  // Whatever the handler puts here is kept until the reply has been sent
  // (or the connection has ended): a share of a memory budget, a scope of
  // work, the file a reply is sent from.
  std::vector<std::shared_ptr<void>> heldUntilSent;
  // A reply body too large to hold, read piece by piece as the client takes
  // it (res.body() is then not sent): length bytes from read, which answers
  // the number of bytes it put in p (0 or an error only before length). The
  // reply's Content-Length is length. A source that ends early ends the
  // connection.
  struct BodySource {
    uint64_t length = 0;
    std::function<Result<size_t>(char* p, size_t n)> read;
  };
  std::optional<BodySource> bodySource;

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

// Plain-text reply helpers.
void WriteText(Response& res, unsigned status, std::string body);

// Percent-decodes s; plusIsSpace for query strings.
std::string PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace common::http
