/*
 * Performs one HTTP request per call on libcurl and sorts failures by kind. Do validates the URL,
 * lets buildHandle set up an easy handle that writes into the response, and has perform drive it
 * until it ends or the Context fires. Errors carry hidden marks, which FailureOf reads back; an
 * unmarked error is permanent. Calls share only the one-time libcurl setup, as each has its own
 * handles.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <strings.h>

#include <boost/url/parse.hpp>

namespace common {
namespace {

// Held as a function-local static in Do, so setup runs once, before the first handle, even when
// several threads make the first call together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  // libcurl passes size * n bytes without a terminator, and aborts the transfer if the callback
  // returns another count.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  resp->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, because name need not be null-terminated and a mere prefix must
    // not match.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) {
    return kv.first.size() == name.size() && strncasecmp(kv.first.data(), name.data(), name.size()) == 0;
  });
}

Error ValidateURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New("parse " + Quote(url) + ": " + u.error().message());
  if (u->scheme() != "http" && u->scheme() != "https")
    return Error::New("unsupported protocol scheme " + Quote(u->scheme()));
  if (u->host().empty()) return Error::New("http: no Host in request URL");
  return Error();
}

std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up give valid table indexes. The text "a b/" becomes a+b%2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// Marks in a failure's chain that tell its kind without showing in its text.
const Error kTransient = Error::New("transient failure");
const Error kCanceled = Error::New("canceled");

Error transient(Error err) { return Error::Mark(err, kTransient); }

// The easy handle for one request, with its header list.
struct Easy {
  std::unique_ptr<CURL, EasyDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
};

// The handle keeps pointers into req.body and resp, so both must outlive the transfer. A null
// handle is returned as it is, for Do to report.
Easy buildHandle(const HttpRequest& req, Duration timeout, HttpResponse& resp) {
  Easy easy{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()), nullptr};
  CURL* e = easy.handle.get();
  if (!e) return easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  bool sendsBody = false;
  if (req.method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD reply announces but never carries.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    sendsBody = true;
    // POSTFIELDS alone would make the request a POST; this keeps the caller's method, including a
    // GET with a body.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets a body contain zero bytes, where libcurl would otherwise stop at the
    // first one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  if (timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // libcurl takes 0 as no limit, so a timeout of 500 microseconds, which rounds down to 0 ms, is
    // raised to 1.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(ms, 1)));
  }
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) hasContentType = true;
    // In libcurl's list syntax "Name;" sends a header with an empty value, while "Name:" would
    // suppress the header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  // libcurl would add a form content type to every request with POSTFIELDS,
  // empty ones included; a request names its content type itself.
  if (!hasContentType && sendsBody) list = curl_slist_append(list, "Content-Type:");
  // libcurl does not copy the list, so Easy owns it and must live until the transfer is over.
  easy.headers.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return easy;
}

// Runs the transfer until it ends or ctx fires; the transfer's result, or an
// error of the multi interface itself.
Result<CURLcode> perform(const Context& ctx, CURL* e) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Fail(Error::New("curl: out of memory"));
  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  // curl_multi_wakeup may be called from another thread; it makes the poll below return at once
  // instead of after up to a second.
  auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // The callback holds m, so it is unregistered before the multi handle is destroyed.
      wake.Reset();
      curl_multi_remove_handle(m, e);
      return Fail(Error::New(std::string("curl: ") + curl_multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (ctx.Done()) break;
  }
  wake.Reset();
  curl_multi_remove_handle(m, e);
  // When ctx stopped the loop this is still CURLE_OK, so the caller must check ctx before trusting
  // the result.
  return result;
}

// Failures read `Head "http://host/path": <reason>`.
std::string failureText(const HttpRequest& req) {
  // The method must not be empty, as lowering starts at its second character: HEAD becomes Head.
  std::string op = req.method;
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, [](unsigned char c) { return char(std::tolower(c)); });
  return op + " " + Quote(req.url);
}

// A failed transfer as an error marked with its kind.
Error classify(const HttpRequest& req, CURLcode result) {
  std::string what = curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT)
    what = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  Error err = Error::New(failureText(req) + ": " + what);
  switch (result) {
    // Another attempt would meet the same outcome for these, so they stay unmarked and count as
    // permanent; other codes are marked transient.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_BAD_FUNCTION_ARGUMENT: return err;
    default: return transient(err);
  }
}

}  // namespace

FailureKind FailureOf(const Error& err) {
  if (Is(err, kCanceled)) return FailureKind::Canceled;
  if (Is(err, kTransient)) return FailureKind::Transient;
  return FailureKind::Permanent;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  static CurlGlobal global;
  if (auto err = ValidateURL(req.url)) return Fail(err);
  if (ctx.Done()) return Fail(Error::Mark(ctx.Err(), kCanceled));

  HttpResponse resp;
  Easy easy = buildHandle(req, timeout_, resp);
  if (!easy.handle) return Fail(transient(Error::New("curl: out of memory")));
  auto result = perform(ctx, easy.handle.get());
  if (!result) return Fail(transient(result.error()));
  // Comes before the result check, since an aborted transfer also reports CURLE_OK. A transfer
  // that finished just as ctx fired counts as canceled too.
  if (ctx.Done()) return Fail(Error::Mark(Error::Prefix(failureText(req), ctx.Err()), kCanceled));
  if (*result != CURLE_OK) return Fail(classify(req, *result));
  curl_easy_getinfo(easy.handle.get(), CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace common
