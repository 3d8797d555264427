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
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>)
      value = int64_t(v);
    else
      value = uint64_t(v);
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

// text as a JSON string literal, quotes included: control characters,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string JsonQuote(std::string_view s);

// A failure that ends a program with exit status 2. Modules return it up to
// the program's main, which writes it with ExitStatus.
struct FatalError {
  Error err;
  bool withTime = true;  // prefix the line with the local date and time
};

// What a program's entry function hands back to main: an exit status (the
// usage printer and flag errors have already written their text), or a
// fatal error.
using ExitResult = std::expected<int, FatalError>;

// The status main exits with. A fatal error is first written on standard
// error as one line, "YYYY/MM/DD HH:MM:SS <message>" (without the time
// stamp when withTime is false); its status is 2.
[[nodiscard]] int ExitStatus(const ExitResult& result);

// For states that cannot be reached unless the machine itself fails (the
// system's random source refusing): writes the message like a fatal error
// and ends the process with status 2 at once.
[[noreturn]] void Panic(std::string_view msg);

}  // namespace common
