#include "desktop/app/process.h"

#include <filesystem>
#include <unordered_map>

#include "desktop/app/child_process.h"

namespace desktop::app {

using common::Error;
namespace fs = std::filesystem;

common::Result<std::string> lookupExecutable(const std::string& name) {
  auto self = CurrentExecutable();
  if (!self) return common::Fail(Error::Wrap("locate desktop executable: %w", self.error()));
  std::error_code ec;
  fs::path resolved = fs::canonical(*self, ec);
  if (ec) return common::Fail(Error::Wrap("resolve desktop executable: %w", Error::New(ec.message())));
  // Executables carry no suffix here; a Windows build appends ".exe".
  return (resolved.parent_path() / name).string();
}

std::string processLogPath(const std::string& logName) {
  return (fs::path(TempDirectory()) / (logName + ".log")).string();
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited, const ProcessEnv& extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (const auto& e : inherited) put(e);
  for (const auto& [name, value] : extra) put(name + "=" + value);
  return out;
}

Error startProcess(const common::Context& ctx, const std::string& logName, const std::string& executable,
                   const ProcessOptions& options, const ProcessEnv& env) {
  auto path = lookupExecutable(executable);
  if (!path) return path.error();

  auto log = ChildLogFile::Create(processLogPath(logName));
  if (!log) return Error::Wrap("failed to create logs file: %w", log.error());

  ChildCommand cmd{*path, {}, mergeEnvironment(CurrentEnvironment(), env)};
  for (const auto& [name, value] : options) {
    cmd.args.push_back(name);
    cmd.args.push_back(value);
  }
  auto outcome = RunChild(ctx, cmd, *log);
  if (outcome.startErr) return Error::Wrap("failed to start command: %w", outcome.startErr);
  if (outcome.exitErr) return Error::Wrap("error from wait: %w", outcome.exitErr);
  return Error();
}

}  // namespace desktop::app
