// The version text every log line carries and the usage text shows.
#pragma once

#include <string>
#include <string_view>

namespace stowd::app {

// The explicit version if the build set one; otherwise the recorded
// source-control revision; otherwise the module version unless it is empty
// or the development placeholder "(devel)"; otherwise "unknown".
std::string versionText(std::string_view explicitVersion, std::string_view vcsRevision,
                        std::string_view moduleVersion);

}  // namespace stowd::app
