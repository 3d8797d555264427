/*
 * Maps client paths to absolute disk paths through a table of aliases. New fills the table,
 * refusing duplicates before it checks the form of each pair. Correct only reads it: it finds the
 * alias from the cleaned path, converts the remainder with the platform rules, joins it to the
 * disk and checks the lengths. A Path keeps a pointer to the rules it was built with, so they must
 * outlive it.
 */
#include "stowd/app/internal/path/path.h"

#include <algorithm>

#include "stowd/app/internal/fs/path.h"

namespace stowd::path {

const common::Error ErrDuplicateAlias = common::Error::New("duplicate alias");
const common::Error ErrEmptyMapping = common::Error::New("empty mapping");
const common::Error ErrPathIsNotAbsolute = common::Error::New("path is not absolute");
const common::Error ErrInvalidRoot = common::Error::New("invalid root");

namespace {

// The system's limits on a whole path (its terminating zero included) and on
// one element of it, in bytes.
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxElement = 255;

size_t longestElement(std::string_view p, char separator) {
  size_t longest = 0;
  while (!p.empty()) {
    size_t end = p.find(separator);
    // find gives npos for the last element, and the min turns that into the element's length.
    longest = std::max(longest, std::min(end, p.size()));
    p = end == std::string_view::npos ? std::string_view() : p.substr(end + 1);
  }
  return longest;
}

}  // namespace

common::Result<Path> New(const Pairs& aliasDiskPairs, const Rules& rules) {
  Path p;
  p.rules_ = &rules;
  for (const auto& [alias, disk] : aliasDiskPairs) {
    // emplace leaves an existing entry alone and reports false, so a repeated alias is refused
    // instead of being silently ignored.
    if (!p.alias2disk_.emplace(alias, disk).second)
      return common::Fail(common::Error::Prefix(alias, ErrDuplicateAlias));
  }
  if (p.alias2disk_.empty()) return common::Fail(ErrEmptyMapping);
  for (const auto& [alias, disk] : p.alias2disk_) {
    if (alias.empty() || alias.front() != '/') return common::Fail(common::Error::Prefix(alias, ErrPathIsNotAbsolute));
    if (!rules.isAbs(disk)) return common::Fail(common::Error::Prefix(disk, ErrPathIsNotAbsolute));
  }
  return p;
}

common::Result<std::string> Path::Correct(std::string_view clientPath) const {
  if (clientPath.empty() || clientPath.front() != '/') {
    return common::Fail(common::Error::Prefix(clientPath, ErrPathIsNotAbsolute));
  }
  const std::string root = fs::Root(clientPath);
  auto it = alias2disk_.find(root);
  if (it == alias2disk_.end()) return common::Fail(common::Error::Prefix(clientPath, ErrInvalidRoot));

  // "/home/a/../b" cleans to "/home/b"; taking off "/home" and then the slash leaves "b".
  const std::string cleaned = fs::SlashClean(clientPath);
  std::string_view rel = cleaned;
  rel.remove_prefix(root.size());  // the cleaned path begins with its root
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return rules_->clean(it->second);

  // Localized before the join, so that only the client's part is held to these limits: a disk such
  // as "C:\data" holds a colon that the Windows rules refuse in rel.
  auto local = rules_->localize(rel);
  if (!local) return common::Fail(common::Error::Prefix(clientPath, local.error()));
  std::string joined = it->second;
  joined += rules_->separator;
  joined += *local;
  // Cleaning also tidies the join itself: the disk "/srv/" and "b" make "/srv//b", which becomes
  // "/srv/b".
  std::string abs = rules_->clean(joined);
  // Longer names fail on the disk only after some folders were made; they
  // are refused here, before anything is touched.
  if (abs.size() >= kMaxPath || longestElement(*local, rules_->separator) > kMaxElement) {
    return common::Fail(common::Error::Prefix(clientPath, ErrInvalidPath));
  }
  return abs;
}

}  // namespace stowd::path
