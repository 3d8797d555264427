// One-time sign-in links to the customer UI.
#pragma once

#include <boost/url/url.hpp>

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace desktop::app {

struct SignInLink {
  boost::urls::url URL;
  common::Clock::time_point ExpiresAt;
};

// How long a link stays usable after the caller asked for it.
inline constexpr std::chrono::seconds kSignInLinkLifetime{240};

// <base>/otat#token=<escaped token>: the base's path extended by "otat", no
// query, the token escaped as a query component with spaces as %20. Fails
// on a base without a host or with user information, and on an empty token.
common::Result<boost::urls::url> buildOneTimeSignInURL(const std::string& customerUIBaseAddr, const std::string& token);

}  // namespace desktop::app
