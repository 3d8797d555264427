/*
 * Pins the parsing rules of the build arguments and the naming and level rules of the logger. The
 * parser tests run tables of input against the parsed fields or the exact error text. The logger
 * tests check the log path, the level names and the error a bad name yields.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/logger.h"
#include "desktop/build_args.h"

namespace desktop {
namespace {

TEST(ParseBuildArgs, Accepted) {
  struct Case {
    std::string text, version, td, pcx, cui;
  };
  const Case cases[] = {
      {"v-569a1320,td-https://td.example,pcx-https://api.example,cui-https://app.example", "569a1320",
       "https://td.example", "https://api.example", "https://app.example"},
      {"v-1,td-a,pcx-b,cui-c,extra-x", "1", "a", "b", "c"},  // unknown key ignored, counts towards 4
      {"v-1,td-a-b-c,pcx-b,cui-c", "1", "a-b-c", "b", "c"},  // only the first "-" separates
      {"v-1,v-2,td-a,pcx-b,cui-c", "2", "a", "b", "c"},      // the later value wins
      {"cui-c,pcx-b,td-a,v-9", "9", "a", "b", "c"},          // order is free
  };
  for (const auto& c : cases) {
    auto got = parseBuildArgs(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->version, c.version) << c.text;
    EXPECT_EQ(got->config.TunnelDiscoveryBaseAddr, c.td) << c.text;
    EXPECT_EQ(got->config.ParceloBaseAddr, c.pcx) << c.text;
    EXPECT_EQ(got->config.CustomerUIBaseAddr, c.cui) << c.text;
  }
}

TEST(ParseBuildArgs, Rejected) {
  // The rows also fix the order of the checks: the number of items, then the form of each item,
  // then empty values in the order version, td, pcx, cui. "v-1,td-,pcx-,cui-" has three empty
  // values but reports only the first. A missing key reads like an empty one: "x-c" brings the
  // count to 4, and the parse then fails for cui.
  const std::pair<std::string, std::string> cases[] = {
      {"v-1,td-a,pcx-b", "not enough params (expected at least 4): v-1,td-a,pcx-b"},
      {"", "not enough params (expected at least 4): "},
      {"v-1,td-a,pcx,cui-c", "malformed param (expected at least 2 values): pcx"},
      // The first malformed item stops the parse.
      {"v-1,x,y,cui-c", "malformed param (expected at least 2 values): x"},
      {"v-,td-a,pcx-b,cui-c", "no version provided"},
      {"v-,td-a,pcx-b,cui-", "no version provided"},
      {"v-1,td-,pcx-,cui-", "no tunnel discovery addr provided"},
      {"v-1,td-a,pcx-,cui-c", "no parcelo addr provided"},
      {"v-1,td-a,pcx-b,cui-", "no customer ui addr provided"},
      {"V-1,td-a,pcx-b,cui-c", "no version provided"},  // keys are case-sensitive
      {"v-1,td-a,pcx-b,x-c", "no customer ui addr provided"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseBuildArgs(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(BuildArgs, LogFileNamedByVersionInTemporaryDirectory) {
  auto path = std::filesystem::path(generateLogFilename("569a1320"));
  EXPECT_EQ(path.filename(), "app-569a1320.log");
  // Compares the directories on disk and not their spelling, so a trailing slash or a symbolic
  // link makes no difference.
  EXPECT_TRUE(std::filesystem::equivalent(path.parent_path(), std::filesystem::temp_directory_path()));
}

TEST(BuildArgs, LogLevels) {
  EXPECT_EQ(*convertLogLevel("debug"), common::Level::Debug);
  EXPECT_EQ(*convertLogLevel("info"), common::Level::Info);
  EXPECT_EQ(*convertLogLevel("warn"), common::Level::Warn);
  EXPECT_EQ(*convertLogLevel("error"), common::Level::Error);
  // Level names match in lower case only.
  auto bad = convertLogLevel("DEBUG");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown log level: DEBUG");
  // The logger is made only for a known name; an unknown one is an error.
  EXPECT_TRUE(setupLogger(stderr, "debug"));
  // The error of the level parser must come through setupLogger unchanged.
  auto noLogger = setupLogger(stderr, "verbose");
  ASSERT_FALSE(noLogger);
  EXPECT_EQ(noLogger.error().Message(), "unknown log level: verbose");
}

}  // namespace
}  // namespace desktop
