/*
 * Places the log file in the temporary directory and turns a level name into a text logger,
 * handing back the parse error before a logger is made.
 */
#include "desktop/logger.h"

#include <filesystem>

#include "desktop/app/child_process.h"

namespace desktop {

std::string generateLogFilename(const std::string& version) {
  return (std::filesystem::path(app::TempDirectory()) / ("app-" + version + ".log")).string();
}

common::Result<common::Level> convertLogLevel(std::string_view name) { return common::ParseLevel(name); }

common::Result<common::Logger> setupLogger(FILE* out, std::string_view levelName) {
  auto level = convertLogLevel(levelName);
  if (!level) return common::Fail(level.error());
  return common::Logger::Text(out, *level);
}

}  // namespace desktop
