// The configuration the command line hands to Run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "stowd/app/internal/auth/token_checker.h"

namespace stowd::app {

struct APIOptions {
  uint64_t MaxUploadSize = 0;
  uint64_t MaxChunkSize = 0;
  common::Duration TaskTTL{0};
  common::Duration TaskCheckPeriod{0};
  common::Duration PasswordSessionTimeout{0};
  common::Duration PasswordSessionCheckPeriod{0};
  std::string TmpDir;
  std::string LogLevel;
  std::string Alias;
  std::string Disk;
  std::string DiskPassword;
  std::shared_ptr<auth::TokenChecker> UserAPI;  // the user API client
  uint64_t Port = 0;
  common::Duration ValidTokenTTL{0};
  common::Duration TokenTTLCheckPeriod{0};
  common::Duration SystemCleanPeriod{0};
  common::Duration SystemContentTTL{0};
  std::string Version;
  std::string ThumbnailCacheDir;  // empty: a folder in TmpDir
  uint64_t ThumbnailCacheSize = 0;
};

}  // namespace stowd::app
