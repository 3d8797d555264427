// Structured logging. One record is one line written with one call, so
// records from concurrent threads never interleave.
//
// Json(): {"time":...,"level":"INFO","msg":...,<base attrs>,<record attrs>}
// Text(): time=... level=INFO msg=... key=value ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error" (exact); anything else fails.
Result<Level> ParseLevel(std::string_view text);

struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration>;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.Message() : std::string("<nil>")) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) value = int64_t(v);
    else value = uint64_t(v);
  }
  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  // A logger that drops everything.
  Logger() = default;
  static Logger Json(FILE* out, Level threshold, std::vector<Attr> base = {});
  static Logger Text(FILE* out, Level threshold, std::vector<Attr> base = {});

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// Go-style JSON string escaping (quotes included).
std::string JsonQuote(std::string_view s);

// Writes "YYYY/MM/DD HH:MM:SS <msg>" (or just msg without a time stamp) to
// standard error and exits with status 2.
[[noreturn]] void Fatal(std::string_view msg, bool withTime = true);

}  // namespace common
