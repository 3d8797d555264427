// The "Upload-Metadata" header of "POST /files".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "stowd/app/internal/transport/web/file_upload_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  stowd::web::filenameFromMetadata(text);
  // A file name, whatever its bytes, survives the trip through the header.
  if (text.empty()) return 0;
  auto name = stowd::web::filenameFromMetadata("relativePath bnVsbA==,filename " + common::Base64Encode(text));
  if (!name || *name != text) std::abort();
  return 0;
}
