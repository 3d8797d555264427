// Duration text: "300ms", "1.5s", "1m30s", "-2h45m". Parsing and the
// canonical printed form ("1m0s", "250ms", "0s") follow the usual Go rules.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace common {

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace common
