// The question the token wrapper asks about every API token. The user API
// client answers it over the network; the token cache answers it from memory
// and asks the client on a miss.
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace stowd::auth {

class TokenChecker {
 public:
  virtual ~TokenChecker() = default;
  // True when the token is valid; an error when the answer could not be had.
  virtual common::Result<bool> CheckToken(const common::Context& ctx, const std::string& token) = 0;
  // The answer when it can be had without blocking (a cache hit); nullopt
  // when only CheckToken can tell.
  virtual std::optional<bool> Cached(const std::string& /*token*/) { return std::nullopt; }
};

}  // namespace stowd::auth
