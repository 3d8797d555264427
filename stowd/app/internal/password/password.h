// The disk-password mapping: which password protects each disk (an empty
// password means the disk is not encrypted). Built once at start; read by
// any number of threads afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/path/rules.h"

namespace stowd::password {

class Service {
 public:
  // The password of the first disk whose cleaned text is a byte-wise prefix
  // of absPath; nullopt when no disk is. Corrected paths always begin with
  // their disk's cleaned text, so each finds its disk's password.
  std::optional<std::string> Password(std::string_view absPath) const;

 private:
  friend common::Result<Service> New(const std::vector<std::pair<std::string, std::string>>&, const path::Rules&);
  std::map<std::string, std::string> disk2password_;
};

// Pairs of (disk, password). Fails with "password define twice for: <disk>"
// when two disks are the same after cleaning.
common::Result<Service> New(const std::vector<std::pair<std::string, std::string>>& diskPasswordPairs,
                            const path::Rules& rules = path::NativeRules());

}  // namespace stowd::password
