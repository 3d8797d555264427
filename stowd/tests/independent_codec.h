// A chunk codec that is not the server's own: Python's hashlib, gzip and
// cryptography, run as a child process. Tests use it to check that chunks
// the server writes can be read elsewhere, and the other way round.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace independent {

// Arguments are the mode, the password, the IV in hex and then pairs of input and output paths,
// hence the loop from 4 in steps of 2. An empty password leaves out the encryption and gives plain
// gzip. Encoding splits the data into two gzip members, so a reader that stops after the first one
// loses the second half.
inline const char* kScript = R"PY(
import gzip, hashlib, os, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

mode, password, iv_hex = sys.argv[1:4]
pw, iv = password.encode(), bytes.fromhex(iv_hex)

def key(salt):
    return hashlib.pbkdf2_hmac('sha256', pw, salt, 100000, 32)

def decode(data):  # salt + AES-256-CBC, then gunzip
    if pw:
        d = Cipher(algorithms.AES(key(data[:16])), modes.CBC(iv)).decryptor()
        p = d.update(data[16:]) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        data = u.update(p) + u.finalize()
    return gzip.decompress(data)

def encode(data):  # gzip as two members, then salt + AES-256-CBC
    h = len(data) // 2
    out = gzip.compress(data[:h]) + gzip.compress(data[h:])
    if pw:
        salt = os.urandom(16)
        pd = padding.PKCS7(128).padder()
        p = pd.update(out) + pd.finalize()
        e = Cipher(algorithms.AES(key(salt)), modes.CBC(iv)).encryptor()
        out = salt + e.update(p) + e.finalize()
    return out

for i in range(4, len(sys.argv), 2):
    data = open(sys.argv[i], 'rb').read()
    open(sys.argv[i + 1], 'wb').write(decode(data) if mode == 'decode' else encode(data))
)PY";

// The loop variable is unsigned because a negative char would give a negative index. The byte 0xAF
// gives 10 and 15, so "af".
inline std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs the script in mode "encode" or "decode" over every input in one
// process; false when it fails.
inline bool runMany(const std::string& mode, const std::string& password, const std::string& iv,
                    const std::vector<std::string>& in, std::vector<std::string>* out) {
  namespace fs = std::filesystem;
  // The random name keeps tests that run at the same time out of each other's files.
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("indep-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // Python starts.
  std::ofstream(dir / "codec.py") << kScript;
  // The password stands in single quotes and must not contain one. An empty IV is passed as "00",
  // because an empty word would vanish from the command and shift the paths.
  std::string cmd = "python3 " + (dir / "codec.py").string() + " " + mode + " '" + password + "' " +
                    (iv.empty() ? std::string("00") : hex(iv));
  for (size_t i = 0; i < in.size(); ++i) {
    auto src = dir / ("in" + std::to_string(i));
    std::ofstream(src, std::ios::binary).write(in[i].data(), std::streamsize(in[i].size()));
    cmd += " " + src.string() + " " + (dir / ("out" + std::to_string(i))).string();
  }
  // An exception in the script gives a nonzero status, which fails the whole batch.
  bool ok = std::system(cmd.c_str()) == 0;
  out->clear();
  for (size_t i = 0; ok && i < in.size(); ++i) {
    std::ifstream f(dir / ("out" + std::to_string(i)), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out->push_back(ss.str());
  }
  // Runs after a failure too, so no files stay behind.
  fs::remove_all(dir);
  return ok;
}

inline bool run(const std::string& mode, const std::string& password, const std::string& iv, const std::string& in,
                std::string* out) {
  std::vector<std::string> outs;
  // On failure the caller's string keeps its old value.
  if (!runMany(mode, password, iv, {in}, &outs)) return false;
  *out = outs[0];
  return true;
}

}  // namespace independent
