// The frame of burrowd: flags, usage, the unit-file printer, the logger, the
// health-check server, and the start and stop order around the tunnel client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/flags.h"
#include "common/log.h"

namespace burrowd::app {

// The values of the command-line flags.
struct Options {
  std::string* clientID;
  std::string* local;
  common::Duration* localReadTimeout;
  common::Duration* localWriteTimeout;
  common::Duration* remoteReadTimeout;
  common::Duration* remoteWriteTimeout;
  uint64_t* streams;
  common::Duration* heartbeatInterval;
  common::Duration* serverPingTimeout;
  common::Duration* inactivityTimeout;
  common::Duration* connectionExistenceCheckInterval;
  common::Duration* connectionCloseTimeout;
  common::Duration* connectionRequestCheckPeriod;
  std::string* tunnelDiscoveryAddr;
  common::Duration* tunnelDiscoveryRequestTimeout;
  uint64_t* tunnelDiscoveryRequestRetryCount;
  common::Duration* timeoutsCheckPeriod;
  uint64_t* healthcheckPort;
  std::string* logLevel;
  bool* printSystemd;
  std::string* testRootCA;
};

inline constexpr const char* kTunnelDiscoveryAddrFlag = "tunnel-discovery-addr";

// Defines the 21 flags on fs and installs the usage printer.
Options DefineFlags(common::FlagSet& fs, const std::string& version);

// Where the package installs burrowd; the unit starts this when the running
// program cannot tell its own path.
inline constexpr const char* kInstalledProgram = "/usr/lib/tessora/burrowd";

struct clientSystemdTemplateData {
  std::string Program;  // the program ExecStart runs
  std::string TestRootCA;
  std::string TunnelDiscoveryAddrFlagName = kTunnelDiscoveryAddrFlag;
  std::string TunnelDiscoveryAddr;
  std::map<std::string, std::string> Flags;  // every flag but the three the printer handles itself
};

// The unit file for data, without a final line break.
std::string RenderClientSystemd(const clientSystemdTemplateData& data);
// Writes the unit file for the current flag values to out; the unit starts
// program (the running burrowd's own path).
common::Error printClientSystemdFromFlags(const common::FlagSet& fs, const Options& opts, const std::string& program,
                                          std::ostream& out);

common::Result<common::Level> convertLogLevel(const std::string& text);
common::Logger newLogger(common::Level level, const std::string& version);

// Serves 200 with an empty body on every request on port until stop fires,
// then shuts down within 5 s. Returns the fatal error, if any; onFailure is
// called as soon as listening or serving fails.
common::Error runHealthcheckServer(const common::Context& stop, uint16_t port, const common::Logger& logger,
                                   const std::function<void()>& onFailure);

// The whole program after the version is set: gives the exit status (0, or
// 2 after a flag error already printed with the usage) or the fatal error.
common::ExitResult RunClient(const common::Context& stop, const std::string& version,
                             const std::vector<std::string>& args);

}  // namespace burrowd::app
