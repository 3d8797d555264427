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

common::Result<std::string> ReadAll(Reader& r, std::string head) {
  std::string out = std::move(head);
  size_t used = out.size();
  // A stream of known length fits at once; the extra byte lets the read that
  // finds the end go without growing the buffer.
  size_t size = used + (r.Remaining() ? size_t(*r.Remaining()) + 1 : 64 * 1024);
  for (;;) {
    if (used == out.size()) {
      // Grown without zero-filling: the bytes past used are written by Read
      // before anyone looks at them. Reserved first: libstdc++ 12's
      // resize_and_overwrite sets a wrong size when it grows the string.
      size = std::max(size, out.size() * 2);
      out.reserve(size);
      out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
      size = 64 * 1024;
    }
    auto n = r.Read(out.data() + used, out.size() - used);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

}  // namespace stowd::fs
