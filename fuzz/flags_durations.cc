// Command-line flags, numbers and durations. The input is the argument list,
// one argument per NUL-separated piece.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  for (const auto& a : args) {
    if (auto d = common::ParseDuration(a)) {
      // The printed form reads back as the same duration.
      auto again = common::ParseDuration(common::FormatDuration(*d));
      if (!again || *again != *d) std::abort();
    }
    static_cast<void>(common::ParseUint(a));
  }

  common::FlagSet set("fuzz");
  set.String("addr", "127.0.0.1", "address");
  set.Uint("port", 8080, "port");
  set.DurationFlag("timeout", std::chrono::seconds(5), "time limit");
  set.Bool("debug", false, "debug output");
  std::ostringstream out;
  if (set.Parse(args, out) == common::FlagSet::Outcome::Ok) {
    static_cast<void>(set.Values());
    static_cast<void>(set.Args());
  }
  return 0;
}
