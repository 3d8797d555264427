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

// Full path of the named program in the desktop program's own directory
// (symbolic links resolved), never from the search path.
common::Result<std::string> lookupExecutable(const std::string& name);

// Path of the log file "<logName>.log" in the temporary directory.
std::string processLogPath(const std::string& logName);

// Runs the program to its end with its output in its log file, which every
// start empties. The child inherits this program's environment with env
// overriding variables of the same name. ctx kills the child at once. Nil
// only when the child exited with status 0.
common::Error startProcess(const common::Context& ctx, const std::string& logName, const std::string& executable,
                           const ProcessOptions& options, const ProcessEnv& env);

// Merges the inherited environment with the extra variables; a later entry
// of a name replaces an earlier one, keeping the earlier one's place.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited, const ProcessEnv& extra);

}  // namespace desktop::app
