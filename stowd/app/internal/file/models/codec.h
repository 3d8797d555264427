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

struct DecryptParams {
  std::string IV;
  std::string Buf;
  std::string Password;
};

}  // namespace stowd::file::models
