// Helpers over client paths: slash-separated paths whose first element is
// an alias (/home/photos/a.jpg). They never touch the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace stowd::fs {

// Cleans by the slash-path rules: repeated "/" collapsed, "." elements
// removed, ".." removes the element before it and never rises above "/",
// no trailing "/". An empty path gives ".".
std::string SlashClean(std::string_view p);

// The alias part of a client path: "/" plus the second piece of the cleaned
// path split on "/", or "/" when there is none. /home/a/b gives /home.
std::string Root(std::string_view p);

// The elements joined with "/", without cleaning.
std::string Join(std::initializer_list<std::string_view> elements);

// The last piece of p split on "/"; empty when p ends with "/".
std::string DirName(std::string_view p);

// True when p names an alias itself (/home, /home/, /home/a/..): the whole
// disk, which no request may remove or replace.
bool IsRoot(std::string_view p);

// The name of each disk's system folder, where the server keeps its folder
// archives.
inline constexpr std::string_view kSystemDirName = ".system";

// True when p names the system folder of a disk itself (/home/.system,
// /home/a/../.system/): a file or folder moved, uploaded or joined there
// would take the server's archives' place. Paths below it are not.
bool IsSystemFolder(std::string_view p, std::string_view systemDirName = kSystemDirName);

// True when p holds a control character (a byte below 0x20, or 0x7f). Such
// names are not created: a path travels back to clients in header values.
bool HasControlChar(std::string_view p);

// p with every control character replaced by "_".
std::string ReplaceControlChars(std::string_view p);

}  // namespace stowd::fs
