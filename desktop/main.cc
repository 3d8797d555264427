// tessora-desktop: everything it needs at start is fixed when it is built.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/signal.h"
#include "desktop/app/process.h"
#include "desktop/build_args.h"
#include "desktop/build_config.h"
#include "desktop/dev_headless.h"
#include "desktop/logger.h"
#include "desktop/ui/app.h"

namespace {
constexpr const char* buildArgs = TESSORA_DESKTOP_BUILD_ARGS;
}

int main() {
  // Before any thread exists: every thread inherits the mask, and only the
  // stop watcher ever takes SIGINT and SIGTERM.
  common::BlockStopSignals();
  auto args = desktop::parseBuildArgs(buildArgs);
  if (!args) {
    std::fprintf(stderr, "malformed build args: %s\n", args.error().Message().c_str());
    return 1;
  }

  // The service programs are taken from this program's folder as it is now:
  // an upgrade may replace this program's file while it runs.
  static_cast<void>(desktop::app::ProgramDirectory());

  std::string logPath = desktop::generateLogFilename(args->version);
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FILE* logFile = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (!logFile) {
    std::fprintf(stderr, "Failed to open log file: open %s: %s\n", logPath.c_str(),
                 std::generic_category().message(errno).c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }

  auto made = desktop::setupLogger(logFile, "debug");
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    std::fclose(logFile);
    return 1;
  }
  int status = 0;
  {
    const common::Logger& logger = *made;
    desktop::app::Client client(args->config.ParceloBaseAddr, logger);
    const char* headlessDir = std::getenv("TESSORA_DEV_HEADLESS_DIR");
    if (headlessDir && *headlessDir)
      status = desktop::devHeadlessMain(headlessDir, args->config, client, logger);
    else
      status = desktop::ui::Main(args->version, args->config, client, logger);
  }
  std::fclose(logFile);
  return status;
}
