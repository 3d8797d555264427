/*
 * Picks the first non-empty text, so the result is never empty for callers.
 */
#include "common/version.h"

namespace common {

std::string VersionText(std::string_view buildVersion, std::string_view vcsRevision) {
  if (!buildVersion.empty()) return std::string(buildVersion);
  if (!vcsRevision.empty()) return std::string(vcsRevision);
  return "unknown";
}

}  // namespace common
