/*
 * Serves a text from memory as a stream and collects a whole stream into one string.
 */
#include "common/io.h"

#include <algorithm>
#include <cstring>

namespace common {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Reader& r, size_t sizeHint) {
  std::string out;
  // The spare byte leaves room for the read that returns 0, so an exact hint needs no doubling.
  out.resize(std::max<size_t>(sizeHint + 1, 64 << 10));
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    auto n = r.Read(out.data() + len, out.size() - len);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

}  // namespace common
