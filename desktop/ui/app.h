// The window layer's entry: runs the windows until the main window has
// closed and its close sequence has finished.
#pragma once

#include <string>

#include "common/log.h"
#include "desktop/app/http.h"

namespace desktop::ui {

// Shows the main window on the system's display and returns the process's
// exit status once it has closed: the services stopped and the temporary
// user deleted. SIGINT and SIGTERM close it the same way. Without a display
// it logs why and returns 1.
int Main(const std::string& version, const app::Config& config, const app::Client& client,
         const common::Logger& logger);

}  // namespace desktop::ui
