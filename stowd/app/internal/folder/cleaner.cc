/*
 * Ages out whatever sits directly inside a fixed list of folders, which CleanTargets can build
 * from the disks. StartPeriodicClean blocks its caller and hands a clock reading to clean at every
 * tick; clean lists a target, compares times and deletes. Failures are logged and passed over, so
 * an entry that could not be deleted comes up again in the next pass.
 */
#include "stowd/app/internal/folder/cleaner.h"

#include "common/sync.h"
#include "stowd/app/internal/fs/path.h"

namespace stowd::folder {

Cleaner::Cleaner(Deps d)
    : cleanTargets_(std::move(d.cleanTargets)),
      folderStatFS_(std::move(d.folderStatFS)),
      cleanPeriod_(d.cleanPeriod),
      modTimeTTL_(d.modTimeTTL),
      logger_(std::move(d.logger)) {}

std::vector<std::string> CleanTargets(const std::vector<std::string>& disks, const std::string& systemDirName) {
  std::vector<std::string> targets;
  for (const auto& disk : disks) targets.push_back(fs::SlashClean(fs::Join({disk, systemDirName})));
  return targets;
}

void Cleaner::StartPeriodicClean(const common::Context& stop) const {
  common::Ticker ticker(cleanPeriod_);
  logger_.Info("start periodic clean job");
  while (ticker.Wait(stop)) clean(stop, std::chrono::system_clock::now());
  logger_.Info("stopped periodic clean job");
}

void Cleaner::clean(const common::Context& stop, std::chrono::system_clock::time_point now) const {
  for (const auto& target : cleanTargets_) {
    if (stop.Done()) return;
    auto items = folderStatFS_->ContentModTime(target);
    if (!items) {
      logger_.Error("failed to read folder content for cleaning", {{"root", target}, {"err", items.error()}});
      continue;
    }
    for (const auto& item : *items) {
      if (stop.Done()) return;
      // An entry expires when its age reaches the TTL exactly: with 24 hours, one modified at
      // 10:00 stays at 09:59 the next day and goes at 10:00.
      if (item.ModTime + std::chrono::duration_cast<std::chrono::system_clock::duration>(modTimeTTL_) > now) continue;
      const std::string abs = fs::SlashClean(fs::Join({target, item.Name}));
      if (auto err = folderStatFS_->Delete(abs)) {
        logger_.Error("failed to delete expired item", {{"abs_path", abs}, {"err", err}});
      }
    }
  }
}

}  // namespace stowd::folder
