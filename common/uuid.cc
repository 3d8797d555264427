/*
 * Makes random UUIDs and parses their text forms into 16 bytes. Both directions put hyphens before
 * bytes 4, 6, 8 and 10.
 */
#include "common/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace common {

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure randomness: nothing safe to do
  // The high four bits become version 4: 0xff turns into 0x4f.
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become 10, the standard variant: 0xff turns into 0xbf.
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::array<unsigned char, 16>> ParseUUID(std::string_view s) {
  std::string_view body;
  // Each branch leaves body at 36 characters with hyphens or 32 without, so the indexing below
  // stays in range.
  bool hyphens = true;
  if (s.size() == 36) {
    body = s;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    body = s.substr(1, 36);
  } else if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    body = s.substr(9);
  } else if (s.size() == 32) {
    body = s;
    hyphens = false;
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 16> out{};
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (body[pos] != '-') return std::nullopt;
      ++pos;
    }
    // A misplaced hyphen fails here, because hexval gives -1 for it.
    int hi = hexval(body[pos]), lo = hexval(body[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[size_t(i)] = static_cast<unsigned char>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace common
