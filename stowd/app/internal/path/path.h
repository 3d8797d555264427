// The alias mapping: which disk (published directory) each alias names, and
// the correction of client paths (/home/photos/a.jpg) into absolute paths on
// that disk. Built once at start; read by any number of threads afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/path/rules.h"

namespace stowd::path {

extern const common::Error ErrDuplicateAlias;     // "duplicate alias"
extern const common::Error ErrEmptyMapping;       // "empty mapping"
extern const common::Error ErrPathIsNotAbsolute;  // "path is not absolute"
extern const common::Error ErrInvalidRoot;        // "invalid root"

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Path {
 public:
  // An absolute path on the disk that the client path's alias names. ".."
  // can never leave the disk: the alias is taken from the cleaned path.
  // Errors read "<client path>: <kind>" with ErrPathIsNotAbsolute,
  // ErrInvalidRoot or ErrInvalidPath (also for a result of 4096 bytes or
  // more, or an element over 255 bytes).
  common::Result<std::string> Correct(std::string_view clientPath) const;

  // Alias -> disk, exactly as configured.
  const std::map<std::string, std::string>& Alias2Disk() const { return alias2disk_; }
  const Rules& rules() const { return *rules_; }

 private:
  friend common::Result<Path> New(const Pairs& aliasDiskPairs, const Rules& rules);
  std::map<std::string, std::string> alias2disk_;
  const Rules* rules_ = &NativeRules();
};

// Pairs of (alias, disk). An alias must begin with "/", a disk must be an
// absolute path of the system the rules describe.
common::Result<Path> New(const Pairs& aliasDiskPairs, const Rules& rules = NativeRules());

}  // namespace stowd::path
