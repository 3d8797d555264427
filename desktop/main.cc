#include "desktop/main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/signal.h"
#include "desktop/app/child_process.h"
#include "desktop/dev_headless.h"
#include "desktop/logger.h"

namespace desktop {

using common::Error;

common::Result<BuildArgs> parseBuildArgs(std::string_view text) {
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() < 4)
    return common::Fail(Error::New(common::Format("not enough params (expected at least 4): %s", {text})));

  BuildArgs out;
  for (auto item : items) {
    auto dash = item.find('-');
    if (dash == std::string_view::npos)
      return common::Fail(Error::New(common::Format("malformed param (expected at least 2 values): %s", {item})));
    auto key = item.substr(0, dash);
    std::string value(item.substr(dash + 1));
    if (key == "v") out.version = value;
    else if (key == "td") out.config.TunnelDiscoveryBaseAddr = value;
    else if (key == "pcx") out.config.ParceloBaseAddr = value;
    else if (key == "cui") out.config.CustomerUIBaseAddr = value;
  }
  if (out.version.empty()) return common::Fail(Error::New("no version provided"));
  if (out.config.TunnelDiscoveryBaseAddr.empty()) return common::Fail(Error::New("no tunnel discovery addr provided"));
  if (out.config.ParceloBaseAddr.empty()) return common::Fail(Error::New("no parcelo addr provided"));
  if (out.config.CustomerUIBaseAddr.empty()) return common::Fail(Error::New("no customer ui addr provided"));
  return out;
}

std::string generateLogFilename(const std::string& version) {
  return (std::filesystem::path(app::TempDirectory()) / ("app-" + version + ".log")).string();
}

int Run(std::string_view buildArgs) {
  // Before any thread exists: every thread inherits the mask, and only the
  // stop watcher ever takes SIGINT and SIGTERM.
  common::BlockStopSignals();
  auto args = parseBuildArgs(buildArgs);
  if (!args) {
    std::fprintf(stderr, "malformed build args: %s\n", args.error().Message().c_str());
    return 1;
  }

  std::string logPath = generateLogFilename(args->version);
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FILE* logFile = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (!logFile) {
    std::fprintf(stderr, "Failed to open log file: open %s: %s\n", logPath.c_str(),
                 std::generic_category().message(errno).c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }

  int status = 0;
  {
    common::Logger logger = setupLogger(logFile, "debug");
    app::Client client(args->config.ParceloBaseAddr, logger);
    status = devHeadlessMain(args->version, args->config, client, logger);
  }
  std::fclose(logFile);
  return status;
}

}  // namespace desktop
