/*
 * Builds the map from cleaned disk path to password, and answers lookups by walking it in key
 * order until a disk is a prefix of the path.
 */
#include "stowd/app/internal/password/password.h"

namespace stowd::password {

common::Result<Service> New(const std::vector<std::pair<std::string, std::string>>& diskPasswordPairs,
                            const path::Rules& rules) {
  Service s;
  for (const auto& [disk, password] : diskPasswordPairs) {
    std::string cleaned = rules.clean(disk);
    // Compared after cleaning, so under the POSIX rules "/data" and "/data/" count as the same
    // disk.
    if (s.disk2password_.contains(cleaned)) {
      return common::Fail(common::Error::New("password define twice for: " + cleaned));
    }
    s.disk2password_.emplace(std::move(cleaned), password);
  }
  return s;
}

std::optional<std::string> Service::Password(std::string_view absPath) const {
  for (const auto& [disk, password] : disk2password_) {
    if (absPath.starts_with(disk)) return password;
  }
  return std::nullopt;
}

}  // namespace stowd::password
