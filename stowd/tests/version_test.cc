/*
 * Pins the order in which the version text is chosen: explicit version, revision, then module
 * version, where an empty text or "(devel)" ends as "unknown".
 */
#include <gtest/gtest.h>

#include "stowd/app/internal/app/version.h"

TEST(Version, FirstNonEmptySourceWins) {
  struct Case {
    const char *explicitVersion, *revision, *module, *want;
  } cases[] = {
      {"1.4.2", "abc123", "v1.0.0", "1.4.2"},
      {"", "abc123", "v1.0.0", "abc123"},
      {"", "", "v1.0.0", "v1.0.0"},
      {"", "", "(devel)", "unknown"},
      {"", "", "", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stowd::app::versionText(c.explicitVersion, c.revision, c.module), c.want) << c.want;
}
