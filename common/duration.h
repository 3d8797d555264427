// Duration text: a signed sequence of decimal numbers, each with a unit
// ("ns", "us", "ms", "s", "m", "h"): "300ms", "1.5s", "1m30s", "-2h45m".
// The printed form uses the largest units down to seconds ("1m0s", "0s")
// and a single smaller unit below a second ("250ms").
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace common {

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace common
