/*
 * Converts between duration text and a signed count of nanoseconds. Parsing adds up number and
 * unit pairs as an unsigned magnitude and applies the sign at the end. Printing works on the
 * magnitude too and fills a buffer from its end towards the front, so units and low digits are
 * written first.
 */
#include "common/duration.h"

#include <cstdint>

namespace common {
namespace {

// The magnitude of the lowest int64_t, one more than the highest. It is let through while reading,
// and the sign decides at the end whether it fits.
constexpr uint64_t kMax = uint64_t{1} << 63;

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, with or without a sign, may go without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(orig));
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalid(orig));
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap; the check below then
      // catches the last few values over kMax.
      if (v > kMax / 10) return Fail(invalid(orig));
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return Fail(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // fraction
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Further digits are read but dropped, leaving f and scale in step.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(invalid(orig));
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    if (v > kMax / unit) return Fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000. The cast
      // drops any part of a nanosecond.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMax) return Fail(invalid(orig));
    }
    d += v;
    if (d > kMax) return Fail(invalid(orig));
  }
  // Subtracting one first keeps the lowest value in range: for d = kMax, d - 1 still fits int64_t.
  // For d = 0 the unsigned wrap becomes -1 and the result is 0.
  if (neg) return Duration(-int64_t(d - 1) - 1);
  if (d > kMax - 1) return Fail(invalid(orig));
  return Duration(int64_t(d));
}

namespace {

// Writes v's low prec digits as a fraction (trailing zeros dropped) in front
// of buf[w]; returns the new w and v without those digits.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Starts at the first non-zero digit from the right: 1500000 with prec 6 skips five zeros,
    // writes ".5" and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // Without this digit "1m0s" would come out as "1ms".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = dur.count();
  bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // Written backwards, the two bytes read as the UTF-8 micro sign.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace common
