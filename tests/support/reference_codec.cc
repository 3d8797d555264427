/*
 * Hands inputs to the Python script as files and collects its results the same way. The settings
 * travel in environment variables, the mode and the file names as arguments, and the temporary
 * folder lives until the outputs have been read.
 */
#include "tests/support/reference_codec.h"

#include <cstdlib>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace testing_support {

std::string ReferenceCodecPath() {
  return std::string(TESSORA_SOURCE_DIR_DEFAULT) + "/tests/support/reference_codec.py";
}

std::optional<std::vector<std::string>> RunReferenceCodec(const std::string& mode, const CodecSettings& settings,
                                                          const std::vector<std::string>& inputs) {
  static const char* digits = "0123456789abcdef";
  std::string ivHex;
  // The byte 0xA7 becomes "a7": 0xA7 >> 4 is 10 and 0xA7 & 15 is 7. The unsigned type keeps bytes
  // from 0x80 up from giving a negative index.
  for (unsigned char c : settings.iv) {
    ivHex += digits[c >> 4];
    ivHex += digits[c & 15];
  }
  TempDir dir("codec");
  Process::Options options{.args = {ReferenceCodecPath(), mode},
                           .env = {{"PASSWORD", settings.password},
                                   {"IV_HEX", ivHex.empty() ? std::string(32, '0') : ivHex},
                                   {"GZIP", settings.gzip ? "1" : "0"},
                                   {"GZIP_MEMBERS", std::to_string(settings.gzipMembers)}},
                           .unsetEnv = {},
                           .cwd = ""};
  // For two inputs the arguments end in in0 out0 in1 out1, each as a full path, so results keep
  // the order of the inputs.
  for (size_t i = 0; i < inputs.size(); ++i) {
    WriteFile(dir / ("in" + std::to_string(i)), inputs[i]);
    options.args.push_back(dir / ("in" + std::to_string(i)));
    options.args.push_back(dir / ("out" + std::to_string(i)));
  }
  Process python("/usr/bin/python3", options);
  // A timeout gives an empty optional, which also differs from 0, so it counts as a failure like a
  // nonzero exit.
  if (python.Wait(std::chrono::minutes(2)) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < inputs.size(); ++i) out.push_back(ReadFile(dir / ("out" + std::to_string(i))));
  return out;
}

}  // namespace testing_support
