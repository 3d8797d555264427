// In-process HTTP for the handler tests: the shared live server, and the
// base64 that the path headers carry.
#pragma once

#include <string>

#include "common/base64.h"
#include "tests/support/live_server.h"

namespace stowd::testing {

using testing_support::LiveServer;

inline std::string B64(const std::string& s) { return common::Base64Encode(s); }

}  // namespace stowd::testing
