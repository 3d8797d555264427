// DEVELOPMENT ONLY: the program without its windows, for scripts and
// machines without a display. With TESSORA_DEV_HEADLESS_DIR set to a
// directory the program registers the box, signs the temporary user up,
// prints the credentials and a sign-in link on standard output (into the
// file named by TESSORA_DEV_HEADLESS_SUMMARY instead, mode 0600, when set) and
// supervises the two services for that directory (with the disk password
// when TESSORA_DEV_HEADLESS_E2E=1) until SIGINT or SIGTERM; then it stops
// them and deletes the user.
#pragma once

#include <string>

#include "common/log.h"
#include "desktop/app/http.h"

namespace desktop {

int devHeadlessMain(const std::string& dir, const app::Config& config, const app::Client& client,
                    const common::Logger& logger);

}  // namespace desktop
