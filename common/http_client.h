// Outbound HTTP on libcurl: one call per request, bounded by a whole-request
// time limit and by a Context (cancelling it aborts the transfer at once).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as received
  std::string body;
  // First header with this name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Why a request got no HTTP answer.
enum class FailureKind {
  Transient,  // time-out, refused or broken connection: worth another attempt
  Permanent,  // bad URL or scheme, certificate rejected, redirect limit, bad header
  Canceled,   // the caller's Context fired
};

// The kind of a failure returned by HttpClient::Do (Permanent for any other
// error).
FailureKind FailureOf(const Error& err);

class HttpClient {
 public:
  // timeout covers the whole exchange; zero means no limit.
  explicit HttpClient(Duration timeout = Duration(0)) : timeout_(timeout) {}

  // Fails on a malformed URL, no connection, the time limit or cancellation;
  // any HTTP status is a success here. FailureOf tells a failure's kind.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  Duration Timeout() const { return timeout_; }

 private:
  Duration timeout_;
};

// Checks that url is an absolute http(s) URL with a host: "parse "<url>":
// <reason>", "unsupported protocol scheme "<scheme>"" or "http: no Host in
// request URL".
Error ValidateURL(std::string_view url);

// Percent-escapes text for a URL query value.
std::string QueryEscape(std::string_view text);

}  // namespace common
