// Command-line flags: "-name value", "-name=value", "--name", booleans
// without a value; parsing stops at the first non-flag argument or after
// "--". The usage listing and the error texts are those of the programs'
// documented usage texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/duration.h"

namespace common {

class FlagSet {
 public:
  enum class Kind { String, Uint, Duration, Bool };

  explicit FlagSet(std::string name);

  // Each returns a pointer to the value, stable for the life of the set.
  std::string* String(const std::string& name, std::string def, std::string help);
  uint64_t* Uint(const std::string& name, uint64_t def, std::string help);
  Duration* DurationFlag(const std::string& name, Duration def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);

  // Printed on -h/-help and after a parse error. Defaults to
  // "Usage of <name>:" followed by the defaults listing.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name); errors and usage go to out.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);
  // Parse as a program's entry uses it: nullopt when the program goes on,
  // otherwise the status it ends with, 0 after -h or -help and 2 after an
  // error (the error and the usage text already written to out).
  std::optional<int> ParseCommandLine(const std::vector<std::string>& args, std::ostream& out);

  // The flag listing, alphabetical.
  void PrintDefaults(std::ostream& out) const;

  // Every flag's current value as text (canonical durations), by name.
  std::map<std::string, std::string> Values() const;

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;
    std::string s;
    uint64_t u = 0;
    Duration d{0};
    bool b = false;
  };
  Flag& define(const std::string& name, Kind kind, std::string help);
  static std::string textOf(const Flag& f);
  static std::string set(Flag& f, const std::string& value);  // error text or ""

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::function<void(std::ostream&)> usage_;
  std::vector<std::string> rest_;
};

// An unsigned 64-bit number: decimal, or hexadecimal (0x), octal (0o or a
// leading 0) or binary (0b).
Result<uint64_t> ParseUint(std::string_view text);

}  // namespace common
