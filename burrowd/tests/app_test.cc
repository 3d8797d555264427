/*
 * Checks the program's text output and flag handling by exact comparison: the systemd unit it
 * prints, its usage text and its log level names. The unit tests come in two kinds. One goes
 * through flag parsing and compares the whole unit, put together from a fixed head, the flag lines
 * and a fixed tail; the other fills the template data directly and looks only at the ExecStart
 * line.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "burrowd/app/internal/app/app.h"

using namespace burrowd::app;

namespace {

// Parses args as burrowd would and prints the unit file.
std::string unitFor(const std::vector<std::string>& args) {
  common::FlagSet fs("burrowd");
  // The flags must be defined before Parse runs; opts is then handed on together with fs, which
  // holds the parsed flags.
  Options opts = DefineFlags(fs, "v1");
  std::ostringstream err;
  EXPECT_EQ(fs.Parse(args, err), common::FlagSet::Outcome::Ok) << err.str();
  std::ostringstream out;
  // A returned error converts to true, so false means that printing succeeded.
  EXPECT_FALSE(printClientSystemdFromFlags(fs, opts, "/usr/lib/tessora/burrowd", out));
  return out.str();
}

const char* kUnitHead =
    "[Unit]\n"
    "Description=Burrow Link Client\n"
    "Documentation=https://docs.tessora.example/burrowd\n"
    "\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "\n"
    "ExecStart=/usr/lib/tessora/burrowd \\\n";

// The last line has no newline, so the unit is expected to end right after the target name.
const char* kUnitTail =
    "Restart=always\n"
    "RestartSec=5s\n"
    "\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target";

// The expected flags in alphabetical order, with defaults written out even when the arguments did
// not name them. Only the two values that the cases vary are parameters. The last line still ends
// in a continuation, because the caller appends the discovery address as the final flag.
std::string flagLines(const std::string& pingTimeout, const std::string& streams) {
  return "\t-burrowd-connection-close-timeout 1m0s \\\n"
         "\t-burrowd-connection-existence-check-interval 10s \\\n"
         "\t-burrowd-connection-request-check-period 5s \\\n"
         "\t-burrowd-heartbeat-interval 10s \\\n"
         "\t-burrowd-inactivity-timeout 20s \\\n"
         "\t-burrowd-server-ping-timeout " +
         pingTimeout +
         " \\\n"
         "\t-burrowd-timeouts-check-period 15s \\\n"
         "\t-client-id dummy-id \\\n"
         "\t-healthcheck-port 28000 \\\n"
         "\t-local http://localhost:8081 \\\n"
         "\t-local-read-timeout 5s \\\n"
         "\t-local-write-timeout 5s \\\n"
         "\t-log-level info \\\n"
         "\t-remote-read-timeout 30s \\\n"
         "\t-remote-write-timeout 30s \\\n"
         "\t-streams " +
         streams +
         " \\\n"
         "\t-tunnel-discovery-request-retry-count 8 \\\n"
         "\t-tunnel-discovery-request-timeout 2s \\\n";
}

}  // namespace

// The first case sets the stream count and leaves the ping timeout at its default. The second uses
// the "=" form of a flag, expects 90s to be printed back as 1m30s, and expects the root CA path as
// an Environment line instead of an argument. Where there is no CA, the blank lines around its
// place remain.
TEST(UnitFile, LineByLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-print-systemd", "-tunnel-discovery-addr", "X", "-streams", "4"},
       kUnitHead + flagLines("1m0s", "4") + "\t-tunnel-discovery-addr X\n\n\n\n" + kUnitTail},
      {{"-print-systemd", "-tunnel-discovery-addr=http://d/api", "-test-root-ca", "/p/ca.pem",
        "-burrowd-server-ping-timeout", "90s"},
       kUnitHead + flagLines("1m30s", "8") +
           "\t-tunnel-discovery-addr http://d/api\n\n\nEnvironment=\"SSL_CERT_FILE=/p/ca.pem\"\n\n\n" + kUnitTail},
  };
  for (const auto& c : cases) {
    std::string got = unitFor(c.args);
    EXPECT_EQ(got, c.want);
    EXPECT_NE(got.back(), '\n');
    // The full comparison covers this already; these two checks name the broken rule when a flag
    // that must not reach the unit shows up in it.
    EXPECT_EQ(got.find("print-systemd"), std::string::npos);
    EXPECT_EQ(got.find("-test-root-ca"), std::string::npos);
  }
}

// The unit starts the program wherever it lies: a path that systemd would
// split or expand is written so that it reads back as the same path.
TEST(UnitFile, ExecStartNamesTheProgramAsSystemdReadsIt) {
  // A plain path stays unquoted. A space calls for double quotes, since systemd splits arguments
  // at whitespace. A percent sign starts a specifier, so it is doubled, without quotes. A quote or
  // backslash inside the path is escaped with a backslash, and the whole is quoted.
  struct Case {
    std::string program, want;
  } cases[] = {
      {"/usr/lib/tessora/burrowd", "ExecStart=/usr/lib/tessora/burrowd \\\n"},
      {"/home/ann/My Builds/burrowd", "ExecStart=\"/home/ann/My Builds/burrowd\" \\\n"},
      {"/srv/100%/burrowd", "ExecStart=/srv/100%%/burrowd \\\n"},
      {"/srv/a\"b\\c/burrowd", "ExecStart=\"/srv/a\\\"b\\\\c/burrowd\" \\\n"},
  };
  for (const auto& c : cases) {
    clientSystemdTemplateData data;
    data.Program = c.program;
    data.TunnelDiscoveryAddr = "X";
    // The leading newline ties the match to the start of a line, and the trailing continuation in
    // want makes sure that nothing follows the program name.
    EXPECT_NE(RenderClientSystemd(data).find("\n" + c.want), std::string::npos) << c.program;
  }
}

// Pins the whole help text, so adding, renaming or rewording a flag means changing it here too.
// Flags are listed alphabetically; string defaults are quoted while durations and numbers are not,
// and the boolean flag shows no kind. Flags without a "(default ...)" part are those whose default
// is empty or false.
TEST(Usage, ListsEveryFlagWithKindHelpAndDefault) {
  common::FlagSet fs("burrowd");
  DefineFlags(fs, "1.2.3");
  std::ostringstream out;
  // Asking for help is an outcome of its own, neither success nor failure, and the text goes to
  // the stream given to Parse.
  EXPECT_EQ(fs.Parse({"-h"}, out), common::FlagSet::Outcome::Help);
  EXPECT_EQ(out.str(),
            "burrowd (version: 1.2.3)\n"
            "\n"
            "Usage:\n"
            "  burrowd [flags]\n"
            "\n"
            "Flags:\n"
            "  -burrowd-connection-close-timeout duration\n"
            "    \tconnection close timeout (while being inactive) (default 1m0s)\n"
            "  -burrowd-connection-existence-check-interval duration\n"
            "    \tconnection existence check interval (default 10s)\n"
            "  -burrowd-connection-request-check-period duration\n"
            "    \tconnection request check period (default 5s)\n"
            "  -burrowd-heartbeat-interval duration\n"
            "    \theartbeat request interval (default 10s)\n"
            "  -burrowd-inactivity-timeout duration\n"
            "    \tif no requests will be sent after this timeout connection will be switched to inactive "
            "(default 20s)\n"
            "  -burrowd-server-ping-timeout duration\n"
            "    \tif server won't send ping after this timeout connection will be closed (default 1m0s)\n"
            "  -burrowd-timeouts-check-period duration\n"
            "    \ttunnel client timeouts check period (default 15s)\n"
            "  -client-id string\n"
            "    \tid of tunnel client (default \"dummy-id\")\n"
            "  -healthcheck-port uint\n"
            "    \thealthcheck server port (default 28000)\n"
            "  -local string\n"
            "    \taddr for local connection (default \"http://localhost:8081\")\n"
            "  -local-read-timeout duration\n"
            "    \tlocal connection read timeout (default 5s)\n"
            "  -local-write-timeout duration\n"
            "    \tlocal connection write timeout (default 5s)\n"
            "  -log-level string\n"
            "    \tlogging level (default \"info\")\n"
            "  -print-systemd\n"
            "    \tprint systemd unit and exit\n"
            "  -remote-read-timeout duration\n"
            "    \tremote connection read timeout (default 30s)\n"
            "  -remote-write-timeout duration\n"
            "    \tremote connection write timeout (default 30s)\n"
            "  -streams uint\n"
            "    \tcount of tcp streams for proxying http requests (default 8)\n"
            "  -test-root-ca string\n"
            "    \tpath to test root CA file\n"
            "  -tunnel-discovery-addr string\n"
            "    \ttunnel-discovery api address\n"
            "  -tunnel-discovery-request-retry-count uint\n"
            "    \ttunnel-discovery http request retry count (default 8)\n"
            "  -tunnel-discovery-request-timeout duration\n"
            "    \ttunnel-discovery http request timeout (default 2s)\n");
}

TEST(LogLevel, ExactLowerCaseNamesOnly) {
  EXPECT_EQ(convertLogLevel("debug").value(), common::Level::Debug);
  EXPECT_EQ(convertLogLevel("info").value(), common::Level::Info);
  EXPECT_EQ(convertLogLevel("warn").value(), common::Level::Warn);
  EXPECT_EQ(convertLogLevel("error").value(), common::Level::Error);
  // Wrong case, a near miss and an empty name. The message repeats the input unchanged, so for the
  // empty name it ends right after the colon and space.
  for (const char* bad : {"INFO", "warning", ""}) {
    auto r = convertLogLevel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("unknown log level: ") + bad);
  }
}
