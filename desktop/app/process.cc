/*
 * Runs a service program to its end and reads back what it logged. startProcess finds the full
 * path through lookupExecutable, opens the log file, lays the extra variables over the inherited
 * environment and blocks until the child has ended. processLogPath names the file both for the
 * child's output and for a later lastLines call, so both sides must use the same log name.
 */
#include "desktop/app/process.h"

#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "desktop/app/child_process.h"

namespace desktop::app {

using common::Error;
namespace fs = std::filesystem;

common::Result<std::string> ProgramDirectory() {
  // Resolved once: once an upgrade has replaced this program's file, the
  // running executable's path names a deleted file.
  static const common::Result<std::string> dir = []() -> common::Result<std::string> {
    auto self = CurrentExecutable();
    if (!self) return common::Fail(Error::Wrap("locate desktop executable: %w", self.error()));
    std::error_code ec;
    fs::path resolved = fs::canonical(*self, ec);
    if (ec) return common::Fail(Error::Wrap("resolve desktop executable: %w", Error::New(ec.message())));
    return resolved.parent_path().string();
  }();
  // The static keeps a failure just as it keeps a directory, so an error at the first call is
  // returned by every later one without another try.
  return dir;
}

common::Result<std::string> lookupExecutable(const std::string& name, const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    auto own = ProgramDirectory();
    if (!own) return own;
    base = *own;
  }
  // Executables carry no suffix here; a Windows build appends ".exe".
  return (fs::path(base) / name).string();
}

std::string lastLines(const std::string& path, size_t lines) {
  constexpr std::streamoff kTail = 4096;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file of 5000 bytes is read from offset 904, one of 4096 bytes or fewer from its beginning.
  const std::streamoff from = size > kTail ? size - kTail : 0;
  in.seekg(from);
  std::string text(size_t(size - from), '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // The file may shrink between measuring and reading, since a new start empties it; only the
  // bytes really read are kept.
  text.resize(size_t(in.gcount()));
  // A line cut by the 4 KiB window is dropped, and so are blank lines.
  if (from > 0) {
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  std::vector<std::string> all;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) all.push_back(std::move(line));
    at = nl + 1;
  }
  std::string out;
  // With seven lines kept and a limit of 5 this starts at index 2, leaving the newest five in
  // their order.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += (out.empty() ? "" : "\n") + all[i];
  return out;
}

std::string processLogPath(const std::string& logName) {
  return (fs::path(TempDirectory()) / (logName + ".log")).string();
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited, const ProcessEnv& extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](std::string entry) {
    // Taken before the entry is moved away. An entry without "=" counts as a name in full.
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  // Inherited entries go in first so that the extra ones win: A=1, B=2 with an extra A=3 gives
  // A=3, B=2.
  for (const auto& e : inherited) put(e);
  for (const auto& [name, value] : extra) put(name + "=" + value);
  return out;
}

Error startProcess(const common::Context& ctx, const std::string& logName, const std::string& executable,
                   const ProcessOptions& options, const ProcessEnv& env, const std::string& programDir) {
  auto path = lookupExecutable(executable, programDir);
  if (!path) return path.error();

  auto log = ChildLogFile::Create(processLogPath(logName));
  if (!log) return Error::Wrap("failed to create logs file: %w", log.error());

  ChildCommand cmd{*path, {}, mergeEnvironment(CurrentEnvironment(), env)};
  // Name and value are passed as two separate arguments, ordered by name because the options are a
  // map.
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
