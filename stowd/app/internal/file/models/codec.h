// Parameter records of the chunk codecs.
#pragma once

#include <string>

#include "stowd/app/internal/fs/reader.h"

namespace stowd::file::models {

struct CompressParams {
  std::string CompressionType;
  fs::Reader* Buf = nullptr;  // plain bytes, read to the end
};

struct DecompressParams {
  std::string CompressionType;
  fs::Reader* Buf = nullptr;  // possibly compressed bytes; must outlive the returned stream
};

// Buf is moved in: without a password it comes back unchanged, without a copy.
struct EncryptParams {
  std::string IV;
  std::string Buf;
  std::string Password;
};

// The chunk is Buf, or read to its end from Body when that is set: the key
// is then derived as soon as the salt has arrived, while the rest of the
// chunk is still on its way.
struct DecryptParams {
  std::string IV;
  std::string Buf;
  std::string Password;
  fs::Reader* Body = nullptr;
};

}  // namespace stowd::file::models
