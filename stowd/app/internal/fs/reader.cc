#include "stowd/app/internal/fs/reader.h"

#include <algorithm>
#include <cstring>

namespace stowd::fs {

common::Result<size_t> StringReader::Read(char* buf, size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

common::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t used = 0;
  for (;;) {
    if (out.size() - used < 64 * 1024) out.resize(std::max<size_t>(out.size() * 2, used + 64 * 1024));
    auto n = r.Read(out.data() + used, out.size() - used);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

}  // namespace stowd::fs
