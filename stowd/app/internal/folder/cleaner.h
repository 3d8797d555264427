// The system-folder cleaner: every period, removes each top-level entry of
// the system folders whose own modification time is older than the TTL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "stowd/app/internal/folder/folder_fs.h"

namespace stowd::folder {

class Cleaner {
 public:
  struct Deps {
    std::vector<std::string> cleanTargets;  // CleanTargets
    std::shared_ptr<const FolderStatFS> folderStatFS;
    common::Duration cleanPeriod;
    common::Duration modTimeTTL;
    common::Logger logger;
  };
  explicit Cleaner(Deps d);

  // Runs a pass one period after start and every period after that, until
  // stop fires.
  void StartPeriodicClean(const common::Context& stop) const;

  // One pass over every target, judging entries against now.
  void clean(const common::Context& stop, std::chrono::system_clock::time_point now) const;

 private:
  std::vector<std::string> cleanTargets_;
  std::shared_ptr<const FolderStatFS> folderStatFS_;
  common::Duration cleanPeriod_;
  common::Duration modTimeTTL_;
  common::Logger logger_;
};

// The system folder of each disk: "<disk>/<systemDirName>".
std::vector<std::string> CleanTargets(const std::vector<std::string>& disks, const std::string& systemDirName);

}  // namespace stowd::folder
