/*
 * Splits a joined Transfer-Encoding value at commas and picks the status from how many codings
 * there are, whether each is known, and which comes last.
 */
#include "common/http_relay.h"

#include <strings.h>

#include <array>

namespace common::http {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codings with a registered name; anything else is unknown.
bool knownCoding(std::string_view c) {
  static constexpr std::array<std::string_view, 7> kKnown = {"chunked", "gzip",       "deflate", "compress",
                                                             "x-gzip",  "x-compress", "identity"};
  for (auto k : kKnown) {
    if (ieq(c, k)) return true;
  }
  return false;
}

}  // namespace

int TransferCodingStatus(std::string_view value) {
  std::vector<std::string_view> codings;
  while (!value.empty()) {
    size_t comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    // Empty list items are dropped, so ", chunked" still counts as one coding and returns 0.
    if (!item.empty()) codings.push_back(item);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  // A value of only commas and blanks must not pass as a message without a coding.
  if (codings.empty()) return 400;
  if (codings.size() == 1 && ieq(codings[0], "chunked")) return 0;
  bool unknown = false;
  for (auto c : codings) unknown = unknown || !knownCoding(c);
  // "gzip, chunked" and "foo" give 501; "chunked, gzip" and "identity" fall through to 400.
  if (unknown || ieq(codings.back(), "chunked")) return 501;
  return 400;
}

}  // namespace common::http
