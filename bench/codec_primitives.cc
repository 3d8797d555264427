// Times what one encoded chunk costs at least, with stowd's own codecs:
//   encode: gzip (libdeflate, default level) + PBKDF2 + AES-256-CBC encryption
//   decode: PBKDF2 + AES-256-CBC decryption + streaming gunzip + append to a file
// Usage: codec_primitives encode|decode <file> <chunk bytes> <seconds> [threads]
// Chunks are taken in turn from the start of the file. Prints one line:
// "<chunks/s> chunks/s <MiB/s> MiB/s" (plain bytes).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/fs/reader.h"

namespace {

using stowd::file::models::CompressParams;
using stowd::file::models::DecompressParams;
using stowd::file::models::DecryptParams;
using stowd::file::models::EncryptParams;

const std::string kPassword = "bench password";
// CBC takes an IV of one AES block, hence 16 bytes. Encoding and decoding must use the same one.
const std::string kIV(16, '\x42');

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "codec_primitives: " << msg << "\n";
  std::exit(1);
}

// Compresses before it encrypts, since ciphertext no longer shrinks. decodeAppend undoes the two
// steps in reverse order.
std::string encode(const std::string& plain) {
  stowd::fs::StringReader in(plain);
  auto packed = stowd::compressor::Service().Compress(CompressParams{.CompressionType = "gzip", .Buf = &in});
  if (!packed) die(packed.error().Message());
  auto sealed = stowd::cipher::Service().Encrypt(
      EncryptParams{.IV = kIV, .Buf = std::move(*packed), .Password = kPassword});
  if (!sealed) die(sealed.error().Message());
  // *sealed is an lvalue, so without the move the whole encoded chunk would be copied and the copy
  // timed too.
  return std::move(*sealed);
}

void decodeAppend(const std::string& chunk, std::FILE* out) {
  auto opened = stowd::cipher::Service().Decrypt(DecryptParams{.IV = kIV, .Buf = chunk, .Password = kPassword});
  if (!opened) die(opened.error().Message());
  stowd::fs::StringReader in(*opened);
  auto stream = stowd::compressor::Service().Decompress(DecompressParams{.CompressionType = "gzip", .Buf = &in});
  if (!stream) die(stream.error().Message());
  // Allocated and zeroed again for each chunk, so its cost is part of the decode figure.
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) die(n.error().Message());
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, out) != *n) die("write failed");
  }
  (void)(*stream)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  // The same heap settings as stowd's, so that both sides pay the same for
  // their buffers.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks under 32 MiB come from the heap rather than from a mapping of their own, and freed
  // memory at its top is kept up to 64 MiB, so later chunks can reuse it.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (argc < 5) die("usage: codec_primitives encode|decode <file> <chunk bytes> <seconds> [threads]");
  std::string mode = argv[1];
  size_t chunkSize = std::stoull(argv[3]);
  double seconds = std::stod(argv[4]);
  int threads = argc > 5 ? std::stoi(argv[5]) : 1;

  std::ifstream in(argv[2], std::ios::binary);
  std::vector<std::string> chunks;
  // Takes at most eight whole chunks; a shorter rest is left out. With chunks of 4 MiB, a file of
  // 10 MiB gives two.
  for (int i = 0; i < 8; ++i) {
    std::string c(chunkSize, '\0');
    if (!in.read(c.data(), std::streamsize(chunkSize))) break;
    // Decode input is encoded here, before the clock starts, so that only decoding is timed.
    chunks.push_back(mode == "decode" ? encode(c) : std::move(c));
  }
  if (chunks.empty()) die("file shorter than one chunk");

  std::atomic<uint64_t> done{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the workers run. The chunks are
    // shared but only read.
    workers.emplace_back([&, t] {
      std::FILE* out = nullptr;
      std::string outPath = std::string(argv[2]) + ".append." + std::to_string(t);
      if (mode == "decode" && !(out = std::fopen(outPath.c_str(), "wb"))) die("cannot open " + outPath);
      // The deadline is checked between chunks, so one that was begun is finished. With three
      // chunks, worker 1 takes 1, 2, 0, 1 and so on.
      for (size_t i = t; std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string& c = chunks[i % chunks.size()];
        if (mode == "encode") {
          // The volatile store keeps the result in use.
          volatile size_t n = encode(c).size();
          (void)n;
        } else {
          decodeAppend(c, out);
        }
        ++done;
      }
      if (out) {
        std::fclose(out);
        std::remove(outPath.c_str());
      }
    });
  }
  for (auto& w : workers) w.join();
  // Measured after the joins, because the last chunks may run past the deadline.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = double(done) / elapsed;
  std::printf("%.2f chunks/s %.1f MiB/s\n", rate, rate * double(chunkSize) / (1 << 20));
}
