// The desktop program's build arguments.
#include <cstdint>
#include <string_view>

#include "desktop/build_args.h"

// Only crashes and sanitizer reports count as findings, since the parse result is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static_cast<void>(desktop::parseBuildArgs(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
