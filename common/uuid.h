// Random (version 4) UUIDs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// A fresh random UUID in canonical form: 36 lower-case characters, 8-4-4-4-12.
std::string NewUUID();

// Parses the accepted UUID texts: the 36-character hyphenated form, the same
// in braces or after "urn:uuid:", or 32 hexadecimal digits (either case).
std::optional<std::array<unsigned char, 16>> ParseUUID(std::string_view text);
inline bool IsUUID(std::string_view text) { return ParseUUID(text).has_value(); }

}  // namespace common
