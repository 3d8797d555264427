/*
 * Takes the first usable candidate: with the first two empty, a module version of "v1.2.0" is
 * returned, while "(devel)" falls through to "unknown".
 */
#include "stowd/app/internal/app/version.h"

namespace stowd::app {

std::string versionText(std::string_view explicitVersion, std::string_view vcsRevision,
                        std::string_view moduleVersion) {
  if (!explicitVersion.empty()) return std::string(explicitVersion);
  if (!vcsRevision.empty()) return std::string(vcsRevision);
  if (!moduleVersion.empty() && moduleVersion != "(devel)") return std::string(moduleVersion);
  return "unknown";
}

}  // namespace stowd::app
