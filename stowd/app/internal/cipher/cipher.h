// AES-256-CBC with PKCS#7 padding under a key derived per chunk:
// PBKDF2-HMAC-SHA-256 over the password and a fresh 16-byte salt, 100000
// iterations. An encrypted chunk is the salt followed by the ciphertext; the
// IV travels beside it. An empty password passes bytes through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/codec.h"

namespace stowd::cipher {

inline constexpr int kIterations = 100000;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kBlockSize = 16;

// Stateless; safe for any number of threads.
class Service final : public file::DownloadCipher, public file::UploadCipher {
 public:
  common::Result<std::string> Encrypt(file::models::EncryptParams p) const override;
  common::Result<std::string> Decrypt(file::models::DecryptParams p) const override;
};

// Strips PKCS#7 padding (block size 16); fails with "invalid padding size"
// or "invalid padding".
common::Result<std::string_view> pkcs7Unpad(std::string_view data);

}  // namespace stowd::cipher
