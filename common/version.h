// The version text a program reports in its usage and on every log line.
#pragma once

#include <string>
#include <string_view>

namespace common {

// A version fixed by the build wins; else the source revision the build
// recorded; else "unknown".
std::string VersionText(std::string_view buildVersion, std::string_view vcsRevision);

}  // namespace common
