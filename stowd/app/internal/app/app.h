// The storage server's start and stop: options, services, background jobs.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "stowd/app/internal/app/options.h"

namespace stowd::app {

// Parses the command line (args without the program name), reads BOX_TOKEN
// and DISK_PASSWORD, builds the user API client and calls Run. Returns the
// exit status: 0, or 2 after an error in the options. Fatal start-up errors
// end the process with status 2 from inside.
int Main(const common::Context& stop, const std::string& version, const std::vector<std::string>& args);

// Builds every service, starts the background jobs and blocks until stop
// fires and every job has ended.
void Run(const common::Context& stop, const APIOptions& options);

// "debug", "info", "warn", "error"; anything else ends the process with
// "unknown log level: <text>".
common::Level convertLogLevel(const std::string& text);

}  // namespace stowd::app
