// The reference chunk codec, tests/support/reference_codec.py: chunks made
// and read by Python's hashlib, gzip and cryptography rather than by our own
// codecs, so that tests can check that both sides agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Path of the script.
std::string ReferenceCodecPath();

struct CodecSettings {
  std::string password;  // empty: no encryption
  std::string iv;        // 16 raw bytes
  bool gzip = true;
  int gzipMembers = 1;  // an encoded chunk is made of this many gzip members
};

// Runs mode "encode" or "decode" over every input in one process; nullopt
// when it fails.
std::optional<std::vector<std::string>> RunReferenceCodec(const std::string& mode, const CodecSettings& settings,
                                                          const std::vector<std::string>& inputs);

}  // namespace testing_support
