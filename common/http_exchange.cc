/*
 * Gives handlers their view of one request, and a helper for plain-text replies. Lookups scan the
 * stored headers, raw query or path parameters on each call and return copies, with nothing
 * cached. Body calls go to the pipe when one is set, otherwise to the body held in the request.
 */
#include "common/http_exchange.h"

#include <strings.h>

#include "common/http_body_pipe.h"

namespace common::http {

namespace bhttp = boost::beast::http;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A malformed or cut-off escape is kept as it stands rather than rejected: "%41" becomes "A",
// while "%4" and "%zz" pass through unchanged.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  if (s.find_first_of(plusIsSpace ? "%+" : "%") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound requires both digits to lie inside the view; for "%41" at i = 0, 2 < 3 holds.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

size_t Exchange::BodySize() const { return bodyPipe ? bodyPipe->Size() : req.body().size(); }

Result<size_t> Exchange::ReadBody(char* p, size_t n) {
  if (!bodyPipe) return Fail(Error::New("the request body is not streamed"));
  return bodyPipe->Read(p, n);
}

std::string Exchange::Header(std::string_view name) const {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool Exchange::HasHeader(std::string_view name) const { return req.find(name) != req.end(); }

std::string Exchange::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Exchange::Cookie(std::string_view name) const {
  // Beast keeps fields of equal name adjacent, so the walk covers repeated Cookie headers and
  // stops at the first other field.
  for (auto it = req.find(bhttp::field::cookie); it != req.end() && ieq(it->name_string(), "Cookie"); ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names match case-sensitively, and the first match wins.
      if (part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // One pair of enclosing quotes is dropped; the size check keeps a lone quote from counting
      // as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

// An absent name and an empty value both give an empty string.
std::string Exchange::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays data: "a=1%262" gives
    // "1&2" for a.
    std::string key = PercentDecode(part.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
  }
  return "";
}

void WriteText(Response& res, unsigned status, std::string body) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

}  // namespace common::http
