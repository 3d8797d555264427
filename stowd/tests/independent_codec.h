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

namespace independent {

inline const char* kScript = R"PY(
import gzip, hashlib, os, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

mode, password, iv_hex, src, dst = sys.argv[1:6]
pw, iv = password.encode(), bytes.fromhex(iv_hex)
data = open(src, 'rb').read()

def key(salt):
    return hashlib.pbkdf2_hmac('sha256', pw, salt, 100000, 32)

if mode == 'decode':  # salt + AES-256-CBC, then gunzip
    if pw:
        d = Cipher(algorithms.AES(key(data[:16])), modes.CBC(iv)).decryptor()
        p = d.update(data[16:]) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        data = u.update(p) + u.finalize()
    out = gzip.decompress(data)
else:  # 'encode': gzip as two members, then salt + AES-256-CBC
    h = len(data) // 2
    out = gzip.compress(data[:h]) + gzip.compress(data[h:])
    if pw:
        salt = os.urandom(16)
        pd = padding.PKCS7(128).padder()
        p = pd.update(out) + pd.finalize()
        e = Cipher(algorithms.AES(key(salt)), modes.CBC(iv)).encryptor()
        out = salt + e.update(p) + e.finalize()
open(dst, 'wb').write(out)
)PY";

inline std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs the script in mode "encode" or "decode"; empty optional-like result
// is signalled by ok=false.
inline bool run(const std::string& mode, const std::string& password, const std::string& iv, const std::string& in,
                std::string* out) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("indep-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  std::ofstream(dir / "codec.py") << kScript;
  std::ofstream(dir / "in", std::ios::binary).write(in.data(), std::streamsize(in.size()));
  std::string cmd = "python3 " + (dir / "codec.py").string() + " " + mode + " '" + password + "' " +
                    (iv.empty() ? std::string("00") : hex(iv)) + " " + (dir / "in").string() + " " +
                    (dir / "out").string();
  bool ok = std::system(cmd.c_str()) == 0;
  if (ok) {
    std::ifstream f(dir / "out", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
  }
  fs::remove_all(dir);
  return ok;
}

}  // namespace independent
