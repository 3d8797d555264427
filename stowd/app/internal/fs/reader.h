// Byte streams between the services and the filesystem layer: the source of
// an append (an upload's decoded chunk) and a file's byte range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace stowd::fs {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual common::Result<size_t> Read(char* buf, size_t n) = 0;
  // Bytes left, when the stream knows them up front (a hint: the stream may
  // still end sooner). Lets a reader of the whole stream allocate once.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
  // The rest of a stream that is already in memory, handed out whole and
  // consumed; nullopt when the stream has to be read piecewise.
  virtual std::optional<std::string_view> Rest() { return std::nullopt; }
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
  std::optional<uint64_t> Remaining() const override { return data_.size(); }
  std::optional<std::string_view> Rest() override { return std::exchange(data_, {}); }

 private:
  std::string_view data_;
};

// Reads the stream to its end, after the bytes of head.
common::Result<std::string> ReadAll(Reader& r, std::string head = {});

}  // namespace stowd::fs
