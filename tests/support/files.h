// Files and folders for tests, unit and black-box alike: a temporary folder
// removed at the end, whole files written and read, reproducible random
// bytes, and a wait for a condition.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators keep freed memory and make large allocations slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh folder "<base>/<prefix>-XXXXXX", removed with everything inside
// when the object goes. base defaults to the system's temporary directory.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points TMPDIR at a fresh folder for the whole test program and removes
// it at the end; with extra variables set the same way. Register it with
// ::testing::AddGlobalTestEnvironment before any thread starts.
class TmpdirEnvironment : public ::testing::Environment {
 public:
  explicit TmpdirEnvironment(std::string prefix, std::vector<std::pair<std::string, std::string>> env = {})
      : prefix_(std::move(prefix)), env_(std::move(env)) {}
  void SetUp() override;
  void TearDown() override { dir_.reset(); }

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<TempDir> dir_;
};

// Memory-backed when the system has one (/dev/shm): for tests that make many
// files.
std::string FastTempBase();

// Writes data as the whole file, creating its missing folders.
void WriteFile(const std::string& path, const std::string& data);
// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// n bytes that depend only on seed.
std::string RandomBytes(size_t n, unsigned seed = 1);

// A folder with the development CA and a certificate for localhost (made
// by devcloud/tunnel/gen-dev-ca.sh once per test program, removed at exit);
// "" when the script failed.
std::string DevCertificates();

// Polls done until it holds (true) or timeout passes (false).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace testing_support
