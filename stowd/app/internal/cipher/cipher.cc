/*
 * Encrypts one chunk into a salt followed by CBC ciphertext, and reverses that from either a
 * buffer or a stream. Encrypt gets its salt and key from the pool, or derives them on the spot
 * when it has none. Decrypt derives the key again from the stored salt, so both sides must agree
 * on the salt size, the iteration count and the IV, which the caller supplies. OpenSSL failures go
 * through opensslError, while size and padding failures have fixed texts.
 */
#include "stowd/app/internal/cipher/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "stowd/app/internal/cipher/key_pool.h"
#include "stowd/app/internal/fs/reader.h"

namespace stowd::cipher {

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reports the oldest queued OpenSSL error, then empties this thread's queue so that a later
// failure can't pick up a leftover code.
common::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return common::Error::New(std::string(what) + ": " + buf);
}

common::Error deriveKey(std::string_view password, const unsigned char* salt, int iterations,
                        unsigned char key[kKeySize]) {
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(kSaltSize), iterations, EVP_sha256(),
                        int(kKeySize), key) != 1) {
    return opensslError("pbkdf2");
  }
  return {};
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
SaltedKey::~SaltedKey() { OPENSSL_cleanse(key.data(), key.size()); }

common::Result<std::unique_ptr<SaltedKey>> DeriveSaltedKey(std::string_view password, int iterations) {
  auto out = std::make_unique<SaltedKey>();
  if (RAND_bytes(out->salt.data(), int(out->salt.size())) != 1) return common::Fail(opensslError("random"));
  if (auto err = deriveKey(password, out->salt.data(), iterations, out->key.data())) return common::Fail(err);
  return out;
}

common::Result<std::string> Service::Encrypt(file::models::EncryptParams p) const {
  // This comes before the IV check, so without a password the IV may have any size.
  if (p.Password.empty()) return std::move(p.Buf);
  if (p.IV.size() != kBlockSize) return common::Fail(common::Error::New("invalid IV size"));

  auto salted = keys_ ? keys_->Take(p.Password) : DeriveSaltedKey(p.Password, kIterations);
  if (!salted) return common::Fail(salted.error());
  const SaltedKey& sk = **salted;

  // The cipher's own padding is PKCS#7 with the block size, so the padded copy
  // of the chunk is never made.
  size_t padded = (p.Buf.size() / kBlockSize + 1) * kBlockSize;
  // 100 bytes pad to 112 and give 128 with the salt; 32 bytes pad to 48, because a full last block
  // still gets a whole block of padding.
  std::string out(kSaltSize + padded, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(sk.salt.begin(), sk.salt.end(), o);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, sk.key.data(),
                               reinterpret_cast<const unsigned char*>(p.IV.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kSaltSize, &n1, reinterpret_cast<const unsigned char*>(p.Buf.data()),
                              int(p.Buf.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kSaltSize + n1, &n2) == 1;
  if (!ok || size_t(n1) + size_t(n2) != padded) return common::Fail(opensslError("aes-256-cbc encrypt"));
  return out;
}

common::Result<std::string> Service::Decrypt(file::models::DecryptParams p) const {
  if (p.Password.empty()) return p.Body ? fs::ReadAll(*p.Body) : std::move(p.Buf);
  if (p.IV.size() != kBlockSize) return common::Fail(common::Error::New("invalid IV size"));

  unsigned char key[kKeySize];
  if (p.Body) {
    // The salt first, and its key while the rest arrives.
    p.Buf.resize(kSaltSize);
    // Read may return fewer bytes than asked, so the loop goes on until the salt is complete; zero
    // means the stream ended early.
    for (size_t got = 0; got < kSaltSize;) {
      auto n = p.Body->Read(p.Buf.data() + got, kSaltSize - got);
      if (!n) return common::Fail(n.error());
      if (*n == 0) return common::Fail(common::Error::New("buffer too small"));
      got += *n;
    }
    if (auto err = deriveKey(p.Password, reinterpret_cast<const unsigned char*>(p.Buf.data()), kIterations, key))
      return common::Fail(err);
    auto whole = fs::ReadAll(*p.Body, std::move(p.Buf));
    if (!whole) {
      OPENSSL_cleanse(key, sizeof key);
      return common::Fail(whole.error());
    }
    p.Buf = std::move(*whole);
  }
  common::Error bad;
  // A salt alone is too short, as even an empty plaintext encrypts to one block of padding.
  if (p.Buf.size() <= kSaltSize) {
    bad = common::Error::New("buffer too small");
  } else if ((p.Buf.size() - kSaltSize) % kBlockSize != 0) {
    bad = common::Error::New("ciphertext is not a multiple of block size");
  }
  if (bad) {
    OPENSSL_cleanse(key, sizeof key);
    return common::Fail(bad);
  }

  const auto* in = reinterpret_cast<const unsigned char*>(p.Buf.data());
  // For a buffer the key is derived only now, so a chunk of the wrong size fails without the cost
  // of the iterations.
  if (!p.Body) {
    if (auto err = deriveKey(p.Password, in, kIterations, key)) return common::Fail(err);
  }
  size_t len = p.Buf.size() - kSaltSize;
  std::string out(len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  // Padding is checked by hand below, so that its failures carry their own texts.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(p.IV.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &n1, in + kSaltSize, int(len)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok || size_t(n1) + size_t(n2) != len) return common::Fail(opensslError("aes-256-cbc decrypt"));
  p.Buf = std::string();  // the ciphertext is no longer needed

  // The view points into out, so only its size is used: cutting off the tail leaves the plaintext
  // in place without a copy.
  auto plain = pkcs7Unpad(out);
  if (!plain) return common::Fail(plain.error());
  out.resize(plain->size());
  return out;
}

common::Result<std::string_view> pkcs7Unpad(std::string_view data) {
  if (data.empty() || data.size() % kBlockSize != 0) return common::Fail(common::Error::New("invalid padding size"));
  unsigned n = static_cast<unsigned char>(data.back());
  // The last byte gives the padding length, 1 to 16. Since data holds at least 16 bytes, the
  // subtraction below can't wrap. A block ending in 04 04 04 04 loses four bytes and keeps twelve.
  if (n == 0 || n > kBlockSize) return common::Fail(common::Error::New("invalid padding"));
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return common::Fail(common::Error::New("invalid padding"));
  }
  return data.substr(0, data.size() - n);
}

}  // namespace stowd::cipher
