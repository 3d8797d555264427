// Byte streams: the reader side only, as the storage server's services pass
// file ranges and decoded chunks from one layer to the next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns 0 only at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// Reads from a text it owns; Close does nothing.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Every byte up to the end of the stream; the first read error otherwise.
// sizeHint reserves room up front when the caller knows the length.
Result<std::string> ReadAll(Reader& r, size_t sizeHint = 0);

}  // namespace common
