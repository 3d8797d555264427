/*
 * Builds on std::filesystem and a few POSIX calls so that tests leave nothing behind and can
 * repeat their input. TempDir owns a folder for its lifetime, and both the TMPDIR environment and
 * the certificate folder hold one.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  std::string tmpl = (base.empty() ? fs::temp_directory_path().string() : base) + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so path_ is taken from it only after the call has
  // succeeded.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure instead of throwing, which would end the
  // program from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TmpdirEnvironment::SetUp() {
  dir_ = std::make_unique<TempDir>(prefix_);
  setenv("TMPDIR", dir_->path().c_str(), 1);
  for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
}

std::string FastTempBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path().string();
}

void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  // Keeps the low 8 bits of each draw, so with one seed a shorter result is a prefix of a longer
  // one.
  for (auto& c : out) c = char(gen());
  return out;
}

std::string DevCertificates() {
  static TempDir dir("dev-ca");
  static const bool made = [] {
    std::string cmd = std::string(TESSORA_SOURCE_DIR_DEFAULT) + "/devcloud/tunnel/gen-dev-ca.sh " + dir.path() +
                      " > /dev/null";
    return std::system(cmd.c_str()) == 0;
  }();
  return made ? dir.path() : "";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a zero timeout still polls once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
