// The settings fixed when the desktop program is built: its version and the
// three outside base addresses.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/app/http.h"

namespace desktop {

struct BuildArgs {
  std::string version;
  app::Config config;
};

// Parses "key-value" items separated by ","; the keys v, td, pcx and cui
// are required, others are ignored, a repeated key keeps its later value.
common::Result<BuildArgs> parseBuildArgs(std::string_view text);

}  // namespace desktop
