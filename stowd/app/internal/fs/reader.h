// Byte streams between the services and the filesystem layer: the source of
// an append (an upload's decoded chunk) and a file's byte range.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace stowd::fs {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual common::Result<size_t> Read(char* buf, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream's resources; reads afterwards fail.
  virtual common::Error Close() = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  common::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads the stream to its end.
common::Result<std::string> ReadAll(Reader& r);

}  // namespace stowd::fs
