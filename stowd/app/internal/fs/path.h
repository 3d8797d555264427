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

}  // namespace stowd::fs
