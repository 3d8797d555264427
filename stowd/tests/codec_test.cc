/*
 * Tests the chunk codec: the cipher, the compressor, and both together against an independent
 * implementation. A chunk is made by compressing and then encrypting, and read by decrypting and
 * then decompressing. The helpers turn the streaming interfaces into string-to-string calls and
 * return the error text, which the tests compare literally. Damaged input is built on purpose, by
 * raw encryption with wrong padding or by changing bytes of a good gzip stream.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>

#include "stowd/app/internal/fs/reader.h"
#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "tests/support/files.h"
#include "tests/support/reference_codec.h"

using stowd::file::models::CompressParams;
using stowd::file::models::DecompressParams;
using stowd::file::models::DecryptParams;
using stowd::file::models::EncryptParams;

namespace {

// 16 bytes, the AES block size; the cipher refuses other lengths when there is a password.
const std::string kIV = "0123456789abcdef";

// Repetitive enough to compress well, while the changing number keeps the lines from being all
// alike. The last line is cut to give exactly n bytes.
std::string textLike(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() % 977) + " of a text-like file\n";
  s.resize(n);
  return s;
}

std::string compress(const std::string& type, const std::string& data) {
  stowd::fs::StringReader r(data);
  auto out = stowd::compressor::Service().Compress(CompressParams{type, &r});
  EXPECT_TRUE(out.has_value());
  return out ? *out : "";
}

// Decompresses everything; returns the bytes read and the error that ended it.
std::pair<std::string, std::string> decompress(const std::string& type, const std::string& data) {
  stowd::fs::StringReader src(data);
  auto r = stowd::compressor::Service().Decompress(DecompressParams{type, &src});
  // The prefix tells an error found on opening the stream from one that comes up while reading it.
  if (!r) return {"", "at once: " + r.error().Message()};
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    // What was read before the error is returned with it, so a test can check how much came out
    // ahead of the damage.
    if (!n) return {out, n.error().Message()};
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_FALSE((*r)->Close());
  return {out, ""};
}

// Raw AES-256-CBC without padding under the key for salt, for building
// chunks whose padding is wrong on purpose.
std::string encryptRaw(const std::string& password, const std::string& salt, const std::string& plain) {
  // The derivation must match the cipher's own. With another key, decryption would give random
  // bytes and "invalid padding" would appear for the wrong reason. Salt must hold at least 16
  // bytes.
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()), 16,
                    100000, EVP_sha256(), 32, key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(kIV.data()));
  // With padding off, plain must be a whole number of 16-byte blocks; EncryptUpdate then writes
  // all of the output and no final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_CIPHER_CTX_free(c);
  // The chunk layout is the salt, then the ciphertext: one block of plain gives 16 + 16 = 32
  // bytes.
  return salt + out;
}

// A body that arrives a few bytes at a time, as a chunk streams in.
class TrickleReader : public stowd::fs::Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    // Seven does not divide 16, so the salt and the cipher blocks are split across reads. At the
    // end of the data the minimum is 0, which tells the caller that the stream is over.
    n = std::min({n, size_t(7), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// The chunk decrypted from memory and, read from a body, piece by piece.
std::vector<common::Result<std::string>> decryptBothWays(const std::string& iv, const std::string& chunk,
                                                         const std::string& password) {
  auto c = stowd::cipher::Service();
  TrickleReader body(chunk);
  return {c.Decrypt(DecryptParams{iv, chunk, password}), c.Decrypt(DecryptParams{iv, "", password, &body})};
}

}  // namespace

TEST(Cipher, EncryptSizesAndRoundTrip) {
  auto c = stowd::cipher::Service();
  struct Case {
    // 16 bytes of salt plus the padded text. PKCS#7 adds 1 to 16 bytes, so 15 grows to 16 (32 in
    // all), 16 grows to 32 (48 in all), and 1000 grows to 1008.
    size_t plain, encrypted;
  } cases[] = {{0, 32}, {15, 32}, {16, 48}, {17, 48}, {1000, 16 + 1008}};
  for (const auto& tc : cases) {
    std::string plain = testing_support::RandomBytes(tc.plain);
    auto enc = c.Encrypt(EncryptParams{kIV, plain, "pw"});
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(enc->size(), tc.encrypted) << tc.plain;
    for (const auto& dec : decryptBothWays(kIV, *enc, "pw")) {
      ASSERT_TRUE(dec) << dec.error().Message();
      EXPECT_EQ(*dec, plain);
    }
  }
  // A fresh salt per chunk: the same chunk never encrypts the same way twice.
  auto a = c.Encrypt(EncryptParams{kIV, "same", "pw"});
  auto b = c.Encrypt(EncryptParams{kIV, "same", "pw"});
  // Different salts give different keys, so the chunks differ although password, IV and text are
  // the same.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
  EXPECT_NE(*a, *b);
}

TEST(Cipher, FailuresAndPassThrough) {
  auto c = stowd::cipher::Service();
  // Without a password the bytes pass unchanged and the IV is not looked at.
  EXPECT_EQ(*c.Encrypt(EncryptParams{"", "abc", ""}), "abc");
  for (const auto& dec : decryptBothWays("x", "abc", "")) EXPECT_EQ(*dec, "abc");
  EXPECT_EQ(c.Encrypt(EncryptParams{"123456789012", "abc", "pw"}).error().Message(), "invalid IV size");

  std::string salt = testing_support::RandomBytes(16, 7);
  // Three kinds of bad padding: a length byte of 0, one of 17, which exceeds the block, and a
  // length of 4 where byte 13, one of the last four, is 3 instead of 4.
  std::string endsInZero(16, 'a');
  endsInZero[15] = 0;
  std::string endsIn17(16, 17);
  std::string badRun(16, 4);
  badRun[13] = 3;
  struct Case {
    // A chunk of 16 bytes is a salt with no ciphertext after it; one of 40 leaves 24 bytes of
    // ciphertext, which is one and a half blocks.
    std::string iv, buf, want;
  } cases[] = {
      {"123456789012", std::string(32, 'x'), "invalid IV size"},
      {kIV, std::string(16, 'x'), "buffer too small"},
      {kIV, "", "buffer too small"},
      {kIV, std::string(40, 'x'), "ciphertext is not a multiple of block size"},
      {kIV, encryptRaw("pw", salt, endsInZero), "invalid padding"},
      {kIV, encryptRaw("pw", salt, endsIn17), "invalid padding"},
      {kIV, encryptRaw("pw", salt, badRun), "invalid padding"},
  };
  for (const auto& tc : cases) {
    for (const auto& r : decryptBothWays(tc.iv, tc.buf, "pw")) {
      ASSERT_FALSE(r) << tc.want;
      EXPECT_EQ(r.error().Message(), tc.want);
    }
  }
  // Decrypt reports bad sizes with messages of its own, as the cases above show, so pkcs7Unpad is
  // called directly.
  EXPECT_EQ(stowd::cipher::pkcs7Unpad("").error().Message(), "invalid padding size");
  EXPECT_EQ(stowd::cipher::pkcs7Unpad(std::string(15, 1)).error().Message(), "invalid padding size");
}

TEST(Compressor, TypeSelection) {
  std::string data = textLike(100000);
  struct Case {
    // Lower-case "gzip" anywhere in these texts selects compression; the other types pass the data
    // through unchanged both ways.
    std::string type;
    bool gzip;
  } cases[] = {{"gzip", true},  {"x-gzip", true},   {"gzip, deflate", true},
               {"GZIP", false}, {"deflate", false}, {"", false}};
  for (const auto& tc : cases) {
    std::string out = compress(tc.type, data);
    if (tc.gzip) {
      // The size bound proves that the data was really compressed and not merely wrapped.
      EXPECT_LT(out.size(), data.size() / 4) << tc.type;
      auto back = decompress(tc.type, out);
      EXPECT_TRUE(back.first == data) << tc.type;
      EXPECT_EQ(back.second, "") << tc.type;
    } else {
      EXPECT_TRUE(out == data) << tc.type;
      EXPECT_TRUE(decompress(tc.type, data).first == data) << tc.type;
    }
  }
}

TEST(Compressor, DecompressStreamsMembersAndReportsDamage) {
  // Both are far larger than the 4096-byte read buffer, so the streams are read in many pieces.
  // The random one hardly compresses.
  std::string a = textLike(300000), b = testing_support::RandomBytes(200000);
  std::string ga = compress("gzip", a), gb = compress("gzip", b);

  // Gzip members set end to end form one valid stream, whose content is the joined contents.
  auto joined = decompress("gzip", ga + gb);
  EXPECT_TRUE(joined.first == a + b);
  EXPECT_EQ(joined.second, "");
  EXPECT_EQ(decompress("gzip", "no gzip stream").second, "at once: gzip: invalid header");
  EXPECT_EQ(decompress("gzip", "").second, "at once: EOF");

  // A damaged trailer: every byte comes out, then the checksum fails.
  std::string badCRC = ga;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length, so the sixth byte from the end
  // belongs to the CRC.
  badCRC[badCRC.size() - 6] ^= 1;
  auto [out, err] = decompress("gzip", badCRC);
  EXPECT_TRUE(out == a);
  EXPECT_EQ(err, "gzip: invalid checksum");

  EXPECT_EQ(decompress("gzip", ga.substr(0, ga.size() / 2)).second, "unexpected EOF");
  // Whatever follows a member is read as the header of the next one.
  EXPECT_EQ(decompress("gzip", ga + "junk after the member").second, "gzip: invalid header");
  std::string corrupt = ga;
  // Starts past the 10-byte fixed gzip header, so that the damage hits the compressed data.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = char(0xff);
  EXPECT_TRUE(decompress("gzip", corrupt).second.starts_with("flate: corrupt input"));
}

// Our chunks read elsewhere, and chunks made elsewhere read here.
TEST(Codec, InteroperatesWithAnIndependentImplementation) {
  auto c = stowd::cipher::Service();
  struct Case {
    // The cases cover data that compresses, data that does not, and an empty password, which
    // leaves the chunk as plain gzip.
    std::string plain, pw;
  } cases[] = {{textLike(1 << 20), "correct horse"},
               {testing_support::RandomBytes(300001), "correct horse"},
               {textLike(5000), ""}};
  for (const auto& [plain, pw] : cases) {
    auto enc = c.Encrypt(EncryptParams{kIV, compress("gzip", plain), pw});
    ASSERT_TRUE(enc);
    auto decoded = testing_support::RunReferenceCodec("decode", {.password = pw, .iv = kIV}, {*enc});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->at(0) == plain) << plain.size() << " '" << pw << "'";

    // Two members make our reader carry on past the end of the first one.
    auto encoded = testing_support::RunReferenceCodec("encode", {.password = pw, .iv = kIV, .gzipMembers = 2}, {plain});
    ASSERT_TRUE(encoded);
    const std::string& chunk = encoded->at(0);
    auto dec = c.Decrypt(DecryptParams{kIV, chunk, pw});
    ASSERT_TRUE(dec) << dec.error().Message();
    auto [out, err] = decompress("gzip", *dec);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out == plain) << plain.size() << " '" << pw << "'";
  }
}
