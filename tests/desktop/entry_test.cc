// tessora-desktop's start: its log file and its start-up failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BuiltProgram;
using testing_support::Process;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopEntry, EachStartOverwritesTheLogOfItsVersion) {
  fs::path tmp = testing_support::TempDir("desktop-entry");
  fs::path log = tmp / ("app-" + std::string(TESSORA_DESKTOP_VERSION) + ".log");
  std::ofstream(log) << std::string(10000, 'x') << "\n";  // an older, longer log
  std::ofstream(tmp / "app-other.log") << "another version's log\n";
  for (int run = 0; run < 2; ++run) {
    Process p(BuiltProgram("desktop/tessora-desktop"),
              {.args = {}, .env = {{"TMPDIR", tmp.string()}}, .unsetEnv = {"TESSORA_DEV_HEADLESS_DIR"}, .cwd = ""});
    ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
    EXPECT_EQ(p.Stderr(), "");
  }
  std::string text = readFile(log);
  EXPECT_TRUE(text.starts_with("time=")) << text;
  EXPECT_NE(text.find(" level=DEBUG msg="), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(readFile(tmp / "app-other.log"), "another version's log\n");
  fs::remove_all(tmp);
}

TEST(DesktopEntry, StartUpFailuresGoToStandardError) {
  fs::path tmp = testing_support::TempDir("desktop-entry");
  {
    Process p(BuiltProgram("tests/desktop/desktop_bad_build_args"),
              {.args = {}, .env = {{"TMPDIR", tmp.string()}}, .unsetEnv = {}, .cwd = ""});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_EQ(p.Stderr(), "malformed build args: not enough params (expected at least 4): v-1,td-a,pcx\n");
    EXPECT_TRUE(fs::is_empty(tmp));  // nothing logged: there is no log file yet
  }
  {
    Process p(BuiltProgram("desktop/tessora-desktop"),
              {.args = {}, .env = {{"TMPDIR", (tmp / "missing").string()}}, .unsetEnv = {}, .cwd = ""});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_TRUE(p.Stderr().starts_with("Failed to open log file: ")) << p.Stderr();
  }
  fs::remove_all(tmp);
}

}  // namespace
