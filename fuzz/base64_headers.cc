// Base64 header values: the strict decoder and the header readers on top of it
// (the IV header and the other base64 headers of the routes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/http_server.h"
#include "stowd/app/internal/transport/web/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = common::Base64Decode(text)) {
    if (common::Base64Decode(common::Base64Encode(*decoded)) != *decoded) std::abort();
  }
  auto encoded = common::Base64Encode(text);
  auto back = common::Base64Decode(encoded);
  if (!back || *back != text) std::abort();

  common::http::Exchange ex;
  ex.req.insert("X-Initialization-Vector", text);
  ex.req.insert("X-Encoded-Name", text);
  auto iv = stowd::web::extractIV(ex);
  auto raw = stowd::web::decodeBase64Header(ex, "X-Encoded-Name");
  if (iv && (!raw || raw->size() != 16)) std::abort();
  return 0;
}
