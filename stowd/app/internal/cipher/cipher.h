// AES-256-CBC with PKCS#7 padding under a key derived per chunk:
// PBKDF2-HMAC-SHA-256 over the password and a fresh 16-byte salt, 100000
// iterations. An encrypted chunk is the salt followed by the ciphertext; the
// IV travels beside it. An empty password passes bytes through unchanged.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/codec.h"

namespace stowd::cipher {

inline constexpr int kIterations = 100000;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 16;

// A salt drawn from the secure random source and the key derived from it.
// Not copyable; the key bytes are wiped when the object goes.
class SaltedKey {
 public:
  SaltedKey() = default;
  ~SaltedKey();
  SaltedKey(const SaltedKey&) = delete;
  SaltedKey& operator=(const SaltedKey&) = delete;

  std::array<unsigned char, kSaltSize> salt{};
  std::array<unsigned char, kKeySize> key{};
};

// Draws a salt and derives its key over `iterations` rounds of
// PBKDF2-HMAC-SHA-256.
common::Result<std::unique_ptr<SaltedKey>> DeriveSaltedKey(std::string_view password, int iterations);

class KeyPool;

// Safe for any number of threads. With a key pool, Encrypt takes its salt
// and key from the pool; the chunk's bytes are the same either way.
class Service final : public file::DownloadCipher, public file::UploadCipher {
 public:
  Service() = default;
  explicit Service(std::shared_ptr<KeyPool> keys) : keys_(std::move(keys)) {}

  common::Result<std::string> Encrypt(file::models::EncryptParams p) const override;
  common::Result<std::string> Decrypt(file::models::DecryptParams p) const override;

 private:
  std::shared_ptr<KeyPool> keys_;
};

// Strips PKCS#7 padding (block size 16); fails with "invalid padding size"
// or "invalid padding".
common::Result<std::string_view> pkcs7Unpad(std::string_view data);

}  // namespace stowd::cipher
