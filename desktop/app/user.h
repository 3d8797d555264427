// The temporary customer: its credentials and the errors of its sign-up.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace desktop::app {

extern const common::Error errUserAlreadyExists;  // "user already exists"
extern const common::Error errUnknown;            // "unknown error"

// n characters drawn from the system's secure random source over letters,
// digits and "!@#$%^&*()". Stops the program when the source fails.
std::string mustGeneratePassword(size_t n);

// Sign-up body: {"username":...,"password":...} with the password as the
// lowercase hexadecimal SHA-256 digest of the plain password.
common::Result<std::string> userCredsJSON(const std::string& login, const std::string& plainPassword);

}  // namespace desktop::app
