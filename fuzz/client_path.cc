// Correction of client paths into disk paths, under both rule sets: whatever
// the client sends, the result stays on the disk its alias names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/path/rules.h"

namespace {

using stowd::path::Rules;

// True when p is root itself or below it.
bool under(const Rules& rules, const std::string& p, const std::string& root) {
  if (p == root) return true;
  std::string prefix = root;
  if (prefix.back() != rules.separator) prefix += rules.separator;
  return p.starts_with(prefix);
}

void check(const Rules& rules, const stowd::path::Pairs& pairs, std::string_view input) {
  static_cast<void>(rules.isAbs(input));
  std::string cleaned = rules.clean(input);
  if (rules.clean(cleaned) != cleaned) std::abort();  // cleaning is settled after one pass
  if (!rules.isAbs(cleaned)) static_cast<void>(rules.localize(cleaned));
  static_cast<void>(stowd::path::IsWindowsReservedName(input));

  auto mapping = stowd::path::New(pairs, rules);
  if (!mapping) std::abort();
  auto corrected = mapping->Correct(input);
  if (!corrected) return;
  bool inside = false;
  for (const auto& [alias, disk] : pairs) inside = inside || under(rules, *corrected, rules.clean(disk));
  if (!inside) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(stowd::path::kPosixRules, {{"/home", "/srv/disk"}, {"/media", "/mnt/media"}}, text);
  check(stowd::path::kWindowsRules, {{"/home", "C:\\disk"}, {"/share", "\\\\server\\share\\box"}}, text);
  return 0;
}
