/*
 * Turns log records and fatal messages into lines and writes them out. A Logger is a handle on a
 * shared Sink; Log checks the threshold, builds the line as JSON or key=value text outside the
 * lock, and takes the sink's mutex only for the write and flush. Both formats share the timestamp
 * and number helpers but differ in how they quote strings and show durations. Fatal messages go
 * straight to standard error, with no Logger involved.
 */
#include "common/log.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/duration.h"
#include "common/utf8.h"

namespace common {

Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Fail(Error::New("unknown log level: " + std::string(text)));
}

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Local time in RFC 3339 with `frac` digits (trailing zeros trimmed when trim).
std::string timestamp(int frac, bool trim) {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  long nanos = long(ns % 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char fbuf[16];
  std::snprintf(fbuf, sizeof fbuf, "%09ld", nanos);
  // Cuts, not rounds: nanos 123456789 with frac 3 gives "123". frac must stay within 0 to 9, the
  // digits fbuf holds.
  std::string f(fbuf, size_t(frac));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  if (!f.empty()) out += "." + f;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char obuf[48];
    // The sign is written apart from the size, so -12600 seconds becomes "-03:30": 12600 / 3600 is
    // 3, and the remaining 1800 / 60 is 30.
    std::snprintf(obuf, sizeof obuf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += obuf;
  }
  return out;
}

std::string formatDouble(double v) {
  // JSON has no number for NaN or infinity, so they go out as quoted strings; text records get the
  // same quotes.
  if (std::isnan(v) || std::isinf(v)) return "\"" + std::to_string(v) + "\"";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // shortest form that round-trips
  for (int p = 1; p <= 17; ++p) {
    // Tries one digit more each time: 0.1 already returns at p = 1 as "0.1", where 17 digits would
    // print 0.10000000000000001.
    char b2[32];
    std::snprintf(b2, sizeof b2, "%.*g", p, v);
    if (std::strtod(b2, nullptr) == v) return b2;
  }
  return buf;
}

// Durations go out as their bare tick count, a plain JSON number; text records use FormatDuration
// instead.
void appendJsonValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          out += JsonQuote(x);
        else if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          out += formatDouble(x);
        else if constexpr (std::is_same_v<T, Duration>)
          out += std::to_string(x.count());
        else
          out += std::to_string(x);
      },
      v);
}

// A bare value must not blur the key=value layout: a space would end it early. An empty string is
// quoted so that the value stays visible.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void appendTextValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          out += needsQuoting(x) ? Quote(x) : x;
        else if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          out += formatDouble(x);
        else if constexpr (std::is_same_v<T, Duration>)
          out += FormatDuration(x);
        else
          out += std::to_string(x);
      },
      v);
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // Invalid bytes become U+FFFD; U+2028 and U+2029 are escaped, as
    // JavaScript reads them as line ends.
    const size_t len = Utf8SequenceLength(s, i);
    // The length test comes first, so the two later bytes are looked at only in a three-byte
    // sequence. U+2028 is e2 80 a8 and U+2029 is e2 80 a9.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// The state that copies of a Logger share. Its fields are set before the Logger is handed out and
// only read afterwards, so Log needs the mutex for output alone.
struct Logger::Sink {
  struct Config {
    FILE* out = nullptr;
    Level threshold = Level::Info;
    bool json = true;
    std::vector<Attr> base;
  };
  // The mutex makes Sink itself unassignable, so the settings arrive as a Config and mu is left
  // untouched.
  Sink& operator=(Config c) {
    out = c.out;
    threshold = c.threshold;
    json = c.json;
    base = std::move(c.base);
    return *this;
  }
  FILE* out = nullptr;
  Level threshold = Level::Info;
  bool json = true;
  std::vector<Attr> base;
  std::mutex mu;
};

Logger Logger::Json(FILE* out, Level threshold, std::vector<Attr> base) {
  Logger l;
  l.sink_ = std::make_shared<Sink>();
  *l.sink_ = Sink::Config{out, threshold, true, std::move(base)};
  return l;
}

Logger Logger::Text(FILE* out, Level threshold, std::vector<Attr> base) {
  Logger l;
  l.sink_ = std::make_shared<Sink>();
  *l.sink_ = Sink::Config{out, threshold, false, std::move(base)};
  return l;
}

// A default Logger has no sink and answers false, which also keeps Log from using a null sink_.
// With threshold Info (0), Debug (-4) is refused and Warn (4) passes.
bool Logger::Enabled(Level level) const { return sink_ && int(level) >= int(sink_->threshold); }

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  if (sink_->json) {
    line = "{\"time\":" + JsonQuote(timestamp(9, true)) + ",\"level\":\"" + levelName(level) +
           "\",\"msg\":" + JsonQuote(msg);
    auto add = [&](const Attr& a) {
      line += "," + JsonQuote(a.key) + ":";
      appendJsonValue(line, a.value);
    };
    for (const auto& a : sink_->base) add(a);
    for (const auto& a : attrs) add(a);
    line += "}\n";
  } else {
    line = "time=" + timestamp(3, false) + " level=" + levelName(level) + " msg=";
    line += needsQuoting(msg) ? Quote(msg) : std::string(msg);
    auto add = [&](const Attr& a) {
      line += " " + a.key + "=";
      appendTextValue(line, a.value);
    };
    for (const auto& a : sink_->base) add(a);
    for (const auto& a : attrs) add(a);
    line += "\n";
  }
  // Lines are timestamped before the lock, so neighbouring lines may be slightly out of time
  // order.
  std::lock_guard lk(sink_->mu);
  std::fwrite(line.data(), 1, line.size(), sink_->out);
  std::fflush(sink_->out);
}

namespace {

void writeFatal(std::string_view msg, bool withTime) {
  std::string line;
  if (withTime) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line.assign(buf, n);
  }
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  // Standard output is flushed here because Panic's _Exit does not promise to do it, and buffered
  // text could be lost.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int ExitStatus(const ExitResult& result) {
  // Tests whether a status is present, not its value: a status of 0 is returned here as well.
  if (result) return *result;
  writeFatal(result.error().err.Message(), result.error().withTime);
  return 2;
}

void Panic(std::string_view msg) {
  writeFatal(msg, true);
  std::_Exit(2);
}

}  // namespace common
