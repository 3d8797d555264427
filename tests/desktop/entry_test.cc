// tessora-desktop's start: its log file and its start-up failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BuiltProgram;
using testing_support::Process;

// Without a display the program cannot show its window: it says so in its
// log and on the standard error stream.
TEST(DesktopEntry, EachStartOverwritesTheLogOfItsVersion) {
  testing_support::TempDir dir("desktop-entry");
  fs::path tmp = dir.path();
  fs::path log = tmp / ("app-" + std::string(TESSORA_DESKTOP_VERSION) + ".log");
  std::ofstream(log) << std::string(10000, 'x') << "\n";  // an older, longer log
  std::ofstream(tmp / "app-other.log") << "another version's log\n";
  for (int run = 0; run < 2; ++run) {
    Process p(BuiltProgram("desktop/tessora-desktop"),
              {.args = {},
               .env = {{"TMPDIR", tmp.string()}},
               .unsetEnv = {"TESSORA_DEV_HEADLESS_DIR", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
               .cwd = ""});
    ASSERT_EQ(p.Wait(20s), 1) << p.Stderr();
    EXPECT_EQ(p.Stderr(), "no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  }
  std::string text = testing_support::ReadFile(log);
  EXPECT_TRUE(text.starts_with("time=")) << text;
  EXPECT_NE(text.find(" level=ERROR msg=\"no display: neither DISPLAY nor WAYLAND_DISPLAY is set\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(testing_support::ReadFile(tmp / "app-other.log"), "another version's log\n");
}

// SIGTERM closes the window as its close control does: the close sequence
// runs to its end and the program exits 0.
TEST(DesktopEntry, TerminateSignalClosesTheWindowInOrder) {
  testing_support::TempDir dir("desktop-entry");
  fs::path tmp = dir.path();
  fs::path log = tmp / ("app-" + std::string(TESSORA_DESKTOP_VERSION) + ".log");
  Process p(BuiltProgram("desktop/tessora-desktop"),
            {.args = {},
             .env = {{"TMPDIR", tmp.string()}, {"QT_QPA_PLATFORM", "offscreen"}},
             .unsetEnv = {"TESSORA_DEV_HEADLESS_DIR"},
             .cwd = ""});
  // The box registration has been tried (whether or not a user API answers
  // at the build's address).
  for (int i = 0; i < 200 && testing_support::ReadFile(log).find("box") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(testing_support::ReadFile(log).find("box"), std::string::npos)
      << testing_support::ReadFile(log) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0) << testing_support::ReadFile(log) << p.Stderr();
}

TEST(DesktopEntry, StartUpFailuresGoToStandardError) {
  testing_support::TempDir dir("desktop-entry");
  fs::path tmp = dir.path();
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
}

}  // namespace
