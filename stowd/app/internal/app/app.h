// The storage server's start and stop: options, services, background jobs.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "stowd/app/internal/app/options.h"

namespace stowd::app {

// Parses the command line (args without the program name), reads BOX_TOKEN
// and DISK_PASSWORD, builds the user API client and calls Run. Gives the
// exit status (0, or 2 after an error in the options, already printed with
// the usage text) or Run's fatal error.
common::ExitResult Main(const common::Context& stop, const std::string& version, const std::vector<std::string>& args);

// Builds every service, starts the background jobs and blocks until stop
// fires and every job has ended; then gives 0. A refused option or service
// fails before any job starts; a job that fails (the HTTP server cannot
// listen, serve or drain) stops the others and its error is given once all
// have ended.
common::ExitResult Run(const common::Context& stop, const APIOptions& options);

// "debug", "info", "warn", "error"; anything else fails with
// "unknown log level: <text>".
common::Result<common::Level> convertLogLevel(const std::string& text);

}  // namespace stowd::app
