/*
 * Works on client paths purely as text. SlashClean splits a path into elements and resolves them
 * on a stack; Root, IsRoot and IsSystemFolder build on its result, so different spellings of one
 * path compare equal. Join and DirName take the text as given.
 */
#include "stowd/app/internal/fs/path.h"

#include <algorithm>
#include <vector>

namespace stowd::fs {

std::string SlashClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is not cancelled by another: "../../a" stays as it is, and "a/../../b" becomes
      // "../b". In a rooted path the surplus is dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Root(std::string_view p) {
  const std::string c = SlashClean(p);
  const size_t first = c.find('/');
  if (first == std::string::npos) return "/";
  const size_t second = c.find('/', first + 1);
  // For "/home/a", first is 0 and second is 5, giving "/" plus the 4 characters "home".
  return "/" + c.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string out;
  bool first = true;
  for (auto e : elements) {
    if (!first) out += '/';
    out.append(e);
    first = false;
  }
  return out;
}

std::string DirName(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsRoot(std::string_view p) { return SlashClean(p) == Root(p); }

bool IsSystemFolder(std::string_view p, std::string_view systemDirName) {
  const std::string root = Root(p);
  return root != "/" && SlashClean(p) == Join({root, systemDirName});
}

namespace {
// The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and passing for
// control characters where char is signed.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
}  // namespace

bool HasControlChar(std::string_view p) { return std::any_of(p.begin(), p.end(), isControl); }

std::string ReplaceControlChars(std::string_view p) {
  std::string out(p);
  std::replace_if(out.begin(), out.end(), isControl, '_');
  return out;
}

}  // namespace stowd::fs
