// The desktop program's start: build arguments, log file, logger and user
// API client, then the window layer.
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

// "app-<version>.log" in the temporary directory.
std::string generateLogFilename(const std::string& version);

// The whole program; returns the exit status.
int Run(std::string_view buildArgs);

}  // namespace desktop
