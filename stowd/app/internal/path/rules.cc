/*
 * Supplies the path rules of POSIX and Windows as two tables of functions: a test for absolute
 * paths, lexical cleaning, and conversion of a slash-separated relative path. cleanRest does the
 * cleaning for both; the Windows side first splits off the volume name, so that ".." cannot remove
 * it. The functions look only at text, so either table works on any system, and NativeRules picks
 * the one for the platform being built.
 */
#include "stowd/app/internal/path/rules.h"

#include <cctype>

namespace stowd::path {

const common::Error ErrInvalidPath = common::Error::New("invalid path");

namespace {

bool isPosixSep(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }

// Lexical cleaning of the part after any volume name.
std::string cleanRest(std::string_view p, bool (*isSep)(char), char sep) {
  const bool rooted = !p.empty() && isSep(p.front());
  std::string out;
  if (rooted) out += sep;
  // A rooted path keeps its leading separator: floor is 1 there, and 0 for a relative path.
  const size_t floor = out.size();  // ".." never removes below this
  size_t dotdot = floor;            // nor below leading ".." of a relative path
  size_t r = 0;
  const size_t n = p.size();
  while (r < n) {
    // The order of these tests matters: the single-dot case also catches a dot that ends the text,
    // so the ".." case can read p[r + 1].
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with the separator before it: "/a/b" is cut to "/a", and "/a" to
        // "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        // Raised so that a later ".." cannot remove this one: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if (out.size() != floor) out += sep;
      for (; r < n && !isSep(p[r]); ++r) out += p[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

bool posixIsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string posixClean(std::string_view p) { return cleanRest(p, isPosixSep, '/'); }

common::Result<std::string> posixLocalize(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return common::Fail(ErrInvalidPath);
  return std::string(rel);
}

// Length of the leading volume name: "C:" or "\\server\share".
size_t winVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isWinSep(p[n])) ++n;  // server
    // The share needs at least one character: "\\srv\" has no volume name, while "\\srv\s\a" has
    // one of 7 characters.
    if (n + 1 < p.size() && !isWinSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !isWinSep(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

std::string winFromSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool winIsAbs(std::string_view p) {
  const size_t vol = winVolumeLen(p);
  if (vol == 0) return false;
  if (isWinSep(p[0]) && isWinSep(p[1])) return true;  // network path
  // A drive letter alone is not enough: "C:" and "C:a" are relative, "C:\a" is absolute.
  return p.size() > vol && isWinSep(p[vol]);
}

std::string winClean(std::string_view p) {
  const size_t vol = winVolumeLen(p);
  const std::string volume = winFromSlash(p.substr(0, vol));
  const std::string_view rest = p.substr(vol);
  if (rest.empty()) {
    // Only a network share stands on its own; a bare "C:" becomes "C:." and an empty path ".".
    if (vol > 1 && isWinSep(p[0])) return volume;  // \\server\share
    return volume + ".";
  }
  std::string out = volume + cleanRest(rest, isWinSep, '\\');
  // Cleaning never puts a relative path on a drive: "a\..\c:x" is ".\c:x".
  if (vol == 0 && winVolumeLen(out) > 0) out.insert(0, ".\\");
  return out;
}

common::Result<std::string> winLocalize(std::string_view rel) {
  // A colon or backslash would gain a meaning on Windows that it lacks in a client path. The
  // explicit length 3 keeps the zero byte in the set, where a plain C string would end before it.
  if (rel.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return common::Fail(ErrInvalidPath);
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (IsWindowsReservedName(rel.substr(i, j - i))) return common::Fail(ErrInvalidPath);
    i = j + 1;
  }
  return winFromSlash(rel);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsWindowsReservedName(std::string_view element) {
  // An extension, or spaces before the first dot, do not free a reserved name: "nul .txt" is cut
  // to "nul" and matches.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFold(base, name)) return true;
  }
  if (base.size() == 4 && (equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT")) &&
      base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

const Rules kPosixRules{'/', posixIsAbs, posixClean, posixLocalize};
const Rules kWindowsRules{'\\', winIsAbs, winClean, winLocalize};

const Rules& NativeRules() {
#ifdef _WIN32
  return kWindowsRules;
#else
  return kPosixRules;
#endif
}

}  // namespace stowd::path
