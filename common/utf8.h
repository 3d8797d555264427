// UTF-8 validation as the standard defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the valid sequence that starts at s[i] (1 to 4); 0 when the
// bytes there are not valid UTF-8.
size_t Utf8SequenceLength(std::string_view s, size_t i);

bool IsValidUtf8(std::string_view s);

}  // namespace common
