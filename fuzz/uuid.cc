// UUID texts (upload and task ids, box ids).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = common::ParseUUID(text);
  if (!id) return 0;
  // Every accepted form names the same bytes as its canonical form.
  char canon[37];
  const auto& b = *id;
  std::snprintf(canon, sizeof canon, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  auto again = common::ParseUUID(canon);
  if (!again || *again != *id) std::abort();
  return 0;
}
