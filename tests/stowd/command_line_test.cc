// The command line of stowd: usage text, option errors, fatal start-up errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/stowd.h"

using namespace stowd_blackbox;

namespace {

// The stowd program is run to its end once per table row, and its exit status, output and error
// output are compared with the expected ones. The first test covers what is settled while options
// are parsed: help ends with 0, a bad option with 2, and both print the usage text to the error
// output. The second covers options that parse well but stop the start, through a refused value, a
// bad path or a port that cannot be opened. Patterns are used there because some messages carry a
// time stamp or system text.
const char kFlagListing[] = R"(Usage:
  stowd [flags]

Flags:
  -alias string
    	Alias to disk
  -box-id string
    	Box ID
  -disk string
    	Path to disk
  -log-level string
    	Logging level (default "info")
  -max-chunk-size uint
    	Max size of upload/download chunk (default 10485760)
  -max-upload-size uint
    	Max size of uploading file (default 53687091200)
  -parcelo-timeout duration
    	parcelo http request timeout (default 1s)
  -parcelo-url string
    	Base URL to parcelo cluster
  -password-session-check-period duration
    	Password challenge response session expiration check period (default 1m0s)
  -password-session-timeout duration
    	Password challenge response session timeout (default 30s)
  -port uint
    	HTTP server port (default 8080)
  -system-clean-period duration
    	System folder cleaning period (default 5m0s)
  -system-content-ttl duration
    	System folder content TTL (default 24h0m0s)
  -task-check-period duration
    	Period of task TTL expiration check (default 10m0s)
  -task-ttl duration
    	TTL of task info after completion (default 10m0s)
  -thumbnail-cache-dir string
    	Directory for cached thumbnails (empty: stowd-thumbnails in -tmp-dir)
  -thumbnail-cache-size uint
    	Max total size of cached thumbnails (default 268435456)
  -tmp-dir string
    	Directory for application temporary files (default "/tmp")
  -token-ttl-check-period duration
    	Auth tokens TTL check period (default 1m10s)
  -valid-token-ttl duration
    	Valid auth token TTL (default 1m0s)
)";

// "stowd (version: X)" with a non-empty X, an empty line, then the listing.
void expectUsage(const std::string& text) {
  std::smatch m;
  // The search is not tied to the start of the text, and the version may be anything without a
  // closing bracket or line break. A failed ASSERT leaves only this helper; the calling loop goes
  // on with its next row.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(stowd \(version: ([^)\n]+)\)\n\n)"))) << text;
  // Everything after the matched heading must equal the listing to the last byte, so the tabs, the
  // order of the flags and the final line break count too.
  EXPECT_EQ(text.substr(size_t(m.position(0) + m.length(0))), kFlagListing);
}

}  // namespace

TEST(StowdCommandLine, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errorLine;  // the line before the usage text ("" for help)
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-max-chunk-size=-1"}, 2, "invalid value \"-1\" for flag -max-chunk-size: parse error"},
      {{"-task-ttl", "5x"}, 2, "invalid value \"5x\" for flag -task-ttl: parse error"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-alias"}, 2, "flag needs an argument: -alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // TMPDIR is set because the listing shows "/tmp" as the default of -tmp-dir, which must not
    // depend on the machine running the test.
    auto r = RunToEnd(c.args, {{"TMPDIR", "/tmp"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    std::string usage = r.err;
    if (!c.errorLine.empty()) {
      // rfind with position 0 looks only at the start of the text, so this is a prefix test. It
      // has to be fatal, as the substr below would throw on a text shorter than the error line.
      ASSERT_EQ(r.err.rfind(c.errorLine + "\n", 0), 0u) << r.err;
      // The extra 1 skips the line break. For "-nope" the error line has 36 characters, so the
      // usage text starts at index 37.
      usage = r.err.substr(c.errorLine.size() + 1);
    }
    expectUsage(usage);
  }
}

TEST(StowdCommandLine, FatalStartErrors) {
  // Hold a port so that listening on it fails.
  int held = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  // The port is left at 0 from the zeroed struct, which lets the kernel choose a free one.
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. It is stored in network byte order, hence ntohs on the
  // next line.
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string heldPort = std::to_string(ntohs(addr.sin6_port));

  // Rows that start with this pattern expect a dated line, the others a bare message. Mixing them
  // up fails, because the match covers the whole output.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Case {
    std::vector<std::string> args;
    std::string stderrPattern;  // the whole error output
    // Switched off for the rows about paths, which need the alias or disk to be absent or wrong.
    // The other rows need valid ones, or the path error could hide the error they are after.
    bool withDisk = true;       // add a valid -alias and -disk
  } cases[] = {
      {{}, stamp + "path service init error: .*path is not absolute\n", false},
      {{"-alias", "home", "-disk", "/tmp"}, stamp + "path service init error: .*path is not absolute\n", false},
      {{"-alias", "/home", "-disk", "relative/dir"},
       stamp + "path service init error: .*path is not absolute\n",
       false},
      {{"-log-level", "WARN"}, "unknown log level: WARN\n"},
      {{"-log-level", ""}, "unknown log level: \n"},
      {{"-task-check-period", "0s"}, "invalid value \"0s\" for -task-check-period: the period must be positive\n"},
      {{"-password-session-check-period=-1s"},
       "invalid value \"-1s\" for -password-session-check-period: the period must be positive\n"},
      {{"-token-ttl-check-period", "0"},
       "invalid value \"0s\" for -token-ttl-check-period: the period must be positive\n"},
      {{"-system-clean-period", "-5m"},
       "invalid value \"-5m0s\" for -system-clean-period: the period must be positive\n"},
      {{"-port", "70000"}, stamp + "listen and serve error: listen tcp: address 70000: invalid port\n"},
      {{"-port", heldPort}, stamp + "listen and serve error: listen tcp :" + heldPort + ": bind: .*\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
    std::vector<std::string> args = c.args;
    // Added behind the row's own options, so an empty value such as the one for -log-level is
    // still read as that option's argument.
    if (c.withDisk) args.insert(args.end(), {"-alias", "/home", "-disk", "/tmp"});
    auto r = RunToEnd(args);
    EXPECT_EQ(r.status, 2);
    // The dot does not match a line break, so ".*" cannot swallow a second line of errors. Periods
    // are quoted back in their parsed form: "0" appears as "0s" and "-5m" as "-5m0s".
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.stderrPattern))) << r.err;
    // Start-up refusals come before any log line; listen errors after the
    // server's start line (other jobs may have logged their start too).
    if (c.stderrPattern.find("listen and serve error") == std::string::npos) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find("Starting http_api server"), std::string::npos) << r.out;
    }
  }
  // Closed only after the loop, because the last row needs the port to be taken while stowd tries
  // to listen.
  close(held);
}
