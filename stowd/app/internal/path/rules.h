// Operating-system path rules as pure functions over text, so that both rule
// sets can be exercised on any machine. NativeRules() picks the one of the
// system we run on.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace stowd::path {

// "invalid path": a relative client path that cannot name a file here.
extern const common::Error ErrInvalidPath;

struct Rules {
  char separator;
  // An absolute directory path of this system.
  bool (*isAbs)(std::string_view p);
  // Lexical cleaning: separators unified and collapsed, "." and ".."
  // resolved, no trailing separator except at a root.
  std::string (*clean)(std::string_view p);
  // A cleaned, relative, slash-separated path without ".." elements, turned
  // into this system's form; ErrInvalidPath when it cannot name a file.
  common::Result<std::string> (*localize)(std::string_view rel);
};

// "/" is the only separator; only a zero byte is refused.
extern const Rules kPosixRules;
// Drive letters (C:\box) and network paths (\\server\share); "/" and "\"
// both separate; colons, backslashes, zero bytes and reserved device names
// (CON, NUL, COM1, ...) are refused in client paths.
extern const Rules kWindowsRules;

const Rules& NativeRules();

// True for CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$ in any case,
// also with trailing blanks or an extension ("nul.txt", "CON ").
bool IsWindowsReservedName(std::string_view element);

}  // namespace stowd::path
