/*
 * Turns a command line into a running tunnel client or, with -print-systemd, into a unit file on
 * standard output. RunClient defines and parses the flags, checks their values, and only then
 * builds the logger, the discovery API, the local address and the TLS context that the client
 * needs. The client runs on the calling thread and the health-check server on a second one. Two
 * contexts tie them together: a server that fails cancels the client's, and the server's own is
 * cancelled once the client has returned. Options holds pointers obtained from the FlagSet, so the
 * command line's values can be read through them only after parsing.
 */
#include "burrowd/app/internal/app/app.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "burrowd/app/internal/client/client.h"
#include "burrowd/app/internal/discovery/client_api.h"
#include "common/http_server.h"

namespace burrowd::app {

using common::Duration;
using common::Error;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDocumentationURL = "https://docs.tessora.example/burrowd";

// A path as the first word of ExecStart: '%' starts a specifier there, and a
// path with blanks, quotes or backslashes must be quoted.
std::string execStartWord(const std::string& path) {
  // Escapes while it copies and decides on the quotes at the end. For example, /opt/a b/50% comes
  // out as "/opt/a b/50%%", quotes included, while a plain path is returned unchanged.
  std::string out;
  bool quote = false;
  for (char c : path) {
    if (c == '%') out += '%';
    // Escaping before it is known whether quotes follow is fine, because these same two characters
    // also set quote.
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters for paths with non-ASCII bytes: where char is signed they are negative, and
    // isspace is undefined for such values. A single quote needs the surrounding quotes but no
    // backslash inside them.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\\' || c == '\'') quote = true;
    out += c;
  }
  return quote ? '"' + out + '"' : out;
}

// The path of the running program, or the installed one when the system
// does not tell it.
std::string ownProgram() {
  std::error_code ec;
  // With ec passed in, a failing read is reported there instead of thrown, and the fallback path
  // is used.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? kInstalledProgram : path.string();
}

}  // namespace

Options DefineFlags(common::FlagSet& fs, const std::string& version) {
  Options o;
  o.clientID = fs.String("client-id", "dummy-id", "id of tunnel client");
  o.local = fs.String("local", "http://localhost:8081", "addr for local connection");
  o.localReadTimeout = fs.DurationFlag("local-read-timeout", 5s, "local connection read timeout");
  o.localWriteTimeout = fs.DurationFlag("local-write-timeout", 5s, "local connection write timeout");
  o.remoteReadTimeout = fs.DurationFlag("remote-read-timeout", 30s, "remote connection read timeout");
  o.remoteWriteTimeout = fs.DurationFlag("remote-write-timeout", 30s, "remote connection write timeout");
  // Flags of this kind hold 64 bits. RunClient checks the range of this one and of the
  // health-check port before it narrows them to 16 bits.
  o.streams = fs.Uint("streams", 8, "count of tcp streams for proxying http requests");
  o.heartbeatInterval = fs.DurationFlag("burrowd-heartbeat-interval", 10s, "heartbeat request interval");
  o.serverPingTimeout = fs.DurationFlag("burrowd-server-ping-timeout", 60s,
                                        "if server won't send ping after this timeout connection will be closed");
  o.inactivityTimeout = fs.DurationFlag(
      "burrowd-inactivity-timeout", 20s,
      "if no requests will be sent after this timeout connection will be switched to inactive");
  o.connectionExistenceCheckInterval = fs.DurationFlag("burrowd-connection-existence-check-interval", 10s,
                                                       "connection existence check interval");
  o.connectionCloseTimeout = fs.DurationFlag("burrowd-connection-close-timeout", 60s,
                                             "connection close timeout (while being inactive)");
  o.connectionRequestCheckPeriod = fs.DurationFlag("burrowd-connection-request-check-period", 5s,
                                                   "connection request check period");
  // The empty default stands for "not given", which RunClient refuses.
  o.tunnelDiscoveryAddr = fs.String(kTunnelDiscoveryAddrFlag, "", "tunnel-discovery api address");
  o.tunnelDiscoveryRequestTimeout = fs.DurationFlag("tunnel-discovery-request-timeout", 2s,
                                                    "tunnel-discovery http request timeout");
  o.tunnelDiscoveryRequestRetryCount = fs.Uint("tunnel-discovery-request-retry-count", 8,
                                               "tunnel-discovery http request retry count");
  o.timeoutsCheckPeriod = fs.DurationFlag("burrowd-timeouts-check-period", 15s, "tunnel client timeouts check period");
  o.healthcheckPort = fs.Uint("healthcheck-port", 28000, "healthcheck server port");
  o.logLevel = fs.String("log-level", "info", "logging level");
  o.printSystemd = fs.Bool("print-systemd", false, "print systemd unit and exit");
  o.testRootCA = fs.String("test-root-ca", "", "path to test root CA file");
  // The printer keeps a reference to fs, so fs must stay alive and in place as long as usage may
  // be printed. The version is copied.
  fs.SetUsage([&fs, version](std::ostream& out) {
    out << "burrowd (version: " << version << ")\n\n"
        << "Usage:\n"
        << "  burrowd [flags]\n\n"
        << "Flags:\n";
    fs.PrintDefaults(out);
  });
  return o;
}

std::string RenderClientSystemd(const clientSystemdTemplateData& data) {
  std::string out;
  out += "[Unit]\n";
  out += "Description=Burrow Link Client\n";
  out += std::string("Documentation=") + kDocumentationURL + "\n";
  out += "\nWants=network-online.target\nAfter=network-online.target\n\n";
  out += "[Service]\nType=simple\n\n";
  out += "ExecStart=" + execStartWord(data.Program) + " \\\n";
  // Each flag line ends in a backslash that continues ExecStart. The map is sorted by name, so
  // equal flags always give the same text.
  for (const auto& [name, value] : data.Flags) out += "\t-" + name + " " + value + " \\\n";
  // The discovery address comes last and has no backslash, which ends the command. With client-id
  // a as the only other flag, the arguments are "-client-id a \" and then "-tunnel-discovery-addr"
  // with its value.
  out += "\t-" + data.TunnelDiscoveryAddrFlagName + " " + data.TunnelDiscoveryAddr + "\n";
  out += "\n\n";
  // The CA file reaches the service through the environment variable that OpenSSL reads for its
  // default CA file, not as a flag.
  if (!data.TestRootCA.empty()) out += "Environment=\"SSL_CERT_FILE=" + data.TestRootCA + "\"\n\n";
  out += "\n";
  // The service is started again after a clean exit as well as after a fatal error, unless systemd
  // itself was told to stop it.
  out += "Restart=always\nRestartSec=5s\n\n";
  // Under ProtectSystem=strict nearly the whole file system is read-only to the service. Client
  // code that starts writing files outside /tmp needs a matching ReadWritePaths line here.
  out += "NoNewPrivileges=true\nPrivateTmp=true\nProtectSystem=strict\nProtectHome=true\n\n";
  out += "[Install]\nWantedBy=multi-user.target";
  return out;
}

Error printClientSystemdFromFlags(const common::FlagSet& fs, const Options& opts, const std::string& program,
                                  std::ostream& out) {
  clientSystemdTemplateData data;
  data.Program = program;
  data.TestRootCA = *opts.testRootCA;
  data.TunnelDiscoveryAddr = *opts.tunnelDiscoveryAddr;
  data.Flags = fs.Values();
  // Left in, print-systemd would make the service print a unit and exit instead of running. The
  // other two are rendered from their own fields and would otherwise appear twice or in the wrong
  // form.
  for (const char* name : {"print-systemd", "test-root-ca", kTunnelDiscoveryAddrFlag}) data.Flags.erase(name);
  out << RenderClientSystemd(data);
  // Flushed first, so that a write error held back by buffering shows in the state tested next.
  out.flush();
  if (!out) return Error::New("failed to execute template: write error");
  return Error();
}

common::Result<common::Level> convertLogLevel(const std::string& text) { return common::ParseLevel(text); }

common::Logger newLogger(common::Level level, const std::string& version) {
  return common::Logger::Json(stdout, level, {{"version", version}});
}

Error runHealthcheckServer(const common::Context& stop, uint16_t port, const common::Logger& logger,
                           const std::function<void()>& onFailure) {
  logger.Info("starting healthcheck server", {{"port", port}});
  common::http::Server server([](common::http::Exchange& ex) {
    ex.res.result(200);
    ex.res.body().clear();
  });
  if (auto err = server.Listen("", port)) {
    // Called before returning: otherwise the client would run on without a health check, and
    // RunClient would learn of the error only after the client ended.
    onFailure();
    return Error::Wrap("ListenAndServe error: %w", err);
  }
  auto result = common::http::ServeUntil(server, stop, 5s);
  if (result.serve) {
    onFailure();
    return Error::Wrap("ListenAndServe error: %w", result.serve);
  }
  // onFailure is not needed here, since shutdown begins only after stop has fired, and RunClient
  // fires it once the client has returned.
  if (result.shutdown) return Error::Wrap("Shutdown error: %w", result.shutdown);
  logger.Info("healthcheck server is stopped");
  return Error();
}

common::ExitResult RunClient(const common::Context& stop, const std::string& version,
                             const std::vector<std::string>& args) {
  common::FlagSet fs("burrowd");
  Options opts = DefineFlags(fs, version);
  if (auto status = fs.ParseCommandLine(args, std::cerr)) return *status;
  // Wraps an Error as the failure side of ExitResult, the form every fatal return below uses.
  auto fatal = [](Error err) { return std::unexpected(common::FatalError{std::move(err)}); };
  if (opts.tunnelDiscoveryAddr->empty())
    return fatal(Error::New(std::string("flag '-") + kTunnelDiscoveryAddrFlag + "' is required"));
  // The streams count is held in 16 bits and a connection needs one stream.
  if (*opts.streams == 0 || *opts.streams > UINT16_MAX)
    return fatal(Error::New("flag -streams must be between 1 and 65535, got " + std::to_string(*opts.streams)));
  // Unchecked, the later cast to 16 bits would wrap: 70000 would listen on port 4464.
  if (*opts.healthcheckPort > UINT16_MAX) {
    return fatal(
        Error::New("flag -healthcheck-port must be at most 65535, got " + std::to_string(*opts.healthcheckPort)));
  }
  // Comes after the flag checks, so no unit is printed with values a start would refuse, and
  // before the logger exists, because that also writes to standard output.
  if (*opts.printSystemd) {
    if (auto err = printClientSystemdFromFlags(fs, opts, ownProgram(), std::cout)) return fatal(err);
    return 0;
  }
  auto level = convertLogLevel(*opts.logLevel);
  if (!level) return fatal(level.error());
  auto logger = newLogger(*level, version);

  auto http = std::make_shared<discovery::RetryClient>(*opts.tunnelDiscoveryRequestTimeout,
                                                       *opts.tunnelDiscoveryRequestRetryCount);
  auto api = std::make_shared<discovery::ClientAPI>(*opts.tunnelDiscoveryAddr, http);
  auto localAddr = client::ParseLocalAddr(*opts.local);
  if (!localAddr) return fatal(localAddr.error());
  auto tls = connection::NewTLSContext();
  if (!tls) return fatal(tls.error());
  // Deregistration has no timeout flag of its own: DeleteTimeout takes the one for discovery
  // requests, 2 s by default.
  client::Client client({
      .id = *opts.clientID,
      .logger = logger,
      .localAddr = *localAddr,
      .localTimeouts = {*opts.localReadTimeout, *opts.localWriteTimeout},
      .remoteTimeouts = {*opts.remoteReadTimeout, *opts.remoteWriteTimeout},
      .streamsCount = uint16_t(*opts.streams),
      .tunnelOptions =
          {
              .HeartbeatInterval = *opts.heartbeatInterval,
              .ServerPingTimeout = *opts.serverPingTimeout,
              .InactivityTimeout = *opts.inactivityTimeout,
              .ConnectionCloseTimeout = *opts.connectionCloseTimeout,
              .DeleteTimeout = *opts.tunnelDiscoveryRequestTimeout,
              .ConnectionExistenceCheckInterval = *opts.connectionExistenceCheckInterval,
          },
      .registryAPI = api,
      .timeoutsCheckPeriod = *opts.timeoutsCheckPeriod,
      .connectionRequestCheckPeriod = *opts.connectionRequestCheckPeriod,
      .tls = *tls,
  });

  // A failing health-check server stops the client too, so that it still
  // deregisters before the process ends.
  auto [runCtx, stopRun] = common::WithCancel(stop);
  // The health check answers until the client has deregistered.
  auto [healthCtx, stopHealth] = common::WithCancel(common::Context());
  // Written by the health thread and read only after the join, so it needs no lock.
  Error healthErr;
  // Do not return between here and the join: destroying a std::thread that is still joinable
  // terminates the process.
  std::thread health([&, healthCtx = healthCtx, stopRun = stopRun] {
    healthErr = runHealthcheckServer(healthCtx, uint16_t(*opts.healthcheckPort), logger, stopRun);
  });
  // Blocks until the client ends by itself, stop fires, or the health thread calls stopRun.
  Error clientErr = client.Run(runCtx);
  stopHealth();
  health.join();
  stopRun();
  // If both failed, the client's error is the one reported. A client that was running when the
  // health server failed normally ends as if stopped, without an error, so that healthErr is
  // returned.
  if (clientErr) return fatal(clientErr);
  if (healthErr) return fatal(healthErr);
  return 0;
}

}  // namespace burrowd::app
