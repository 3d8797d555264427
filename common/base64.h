// Standard base64 (RFC 4648 alphabet with + and /, padded with =).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view bytes);
// Strict: the padded standard alphabet only; nullopt on anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace common
