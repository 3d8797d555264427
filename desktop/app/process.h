// Running one service program next to the desktop program.
#pragma once

#include <map>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace desktop::app {

// Command-line options (name with its leading "-" → value) and extra
// environment variables (name → value) of a child.
using ProcessOptions = std::map<std::string, std::string>;
using ProcessEnv = std::map<std::string, std::string>;

// The desktop program's own directory, symbolic links resolved, as it was
// at the first call (main makes that call at start). Every later start of
// a child uses it, so an upgrade that replaces the programs in that folder,
// this one included, is followed by the next restart.
common::Result<std::string> ProgramDirectory();

// Full path of the named program in dir (ProgramDirectory() when empty),
// never from the search path.
common::Result<std::string> lookupExecutable(const std::string& name, const std::string& dir = {});

// The last lines (at most `lines`, of the file's last 4 KiB) of a child's
// log: what it wrote before it ended. Empty when there are none.
std::string lastLines(const std::string& path, size_t lines);

// Path of the log file "<logName>.log" in the temporary directory.
std::string processLogPath(const std::string& logName);

// Runs the program to its end with its output in its log file, which every
// start empties. The child inherits this program's environment with env
// overriding variables of the same name. ctx kills the child at once. Nil
// only when the child exited with status 0. The program is looked up in
// programDir (empty: ProgramDirectory()).
common::Error startProcess(const common::Context& ctx, const std::string& logName, const std::string& executable,
                           const ProcessOptions& options, const ProcessEnv& env, const std::string& programDir = {});

// Merges the inherited environment with the extra variables; a later entry
// of a name replaces an earlier one, keeping the earlier one's place.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited, const ProcessEnv& extra);

}  // namespace desktop::app
