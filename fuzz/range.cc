// The "range" header of "GET /download".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stowd/app/internal/transport/web/file_download_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto range = stowd::web::parseRange(text);
  if (range) {
    // What was accepted reads back the same from its plain form.
    auto again = stowd::web::parseRange("bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
    if (!again || *again != *range) std::abort();
  }
  return 0;
}
