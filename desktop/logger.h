// The desktop program's one logger: key=value text lines in its log file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace desktop {

// "app-<version>.log" in the temporary directory.
std::string generateLogFilename(const std::string& version);

// "debug", "info", "warn", "error"; other names fail with
// "unknown log level: <name>".
common::Result<common::Level> convertLogLevel(std::string_view name);

// A logger writing to out at the given minimum level; an unknown level
// name is the error of convertLogLevel.
common::Result<common::Logger> setupLogger(FILE* out, std::string_view levelName);

}  // namespace desktop
