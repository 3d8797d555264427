/*
 * Checks the flag parser's results and its exact output. Every case parses into a new Fixture,
 * because parsing writes through the pointers the flags were registered with. Errors and help go
 * to a string stream, from which the tests compare the full listing or just the first line. The
 * last test covers the step from outcome to exit status.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/flags.h"

using namespace common;
using namespace std::chrono_literals;

namespace {
struct Fixture {
  // Must stay the first member: the initializers below call it, and members are initialized in
  // order of declaration.
  FlagSet fs{"prog"};
  std::string* name = fs.String("name", "dummy-id", "id of tunnel client");
  std::string* empty = fs.String("alias", "", "Alias to disk");
  uint64_t* port = fs.Uint("port", 8080, "HTTP server port");
  Duration* ttl = fs.DurationFlag("ttl", 60s, "Valid auth token TTL");
  bool* print = fs.Bool("print-systemd", false, "print systemd unit and exit");
};
}  // namespace

TEST(Flags, UsageListing) {
  Fixture f;
  std::ostringstream out;
  f.fs.PrintDefaults(out);
  // The listing is sorted by name, not by registration, and leaves out defaults that are empty or
  // false.
  EXPECT_EQ(out.str(),
            "  -alias string\n    \tAlias to disk\n"
            "  -name string\n    \tid of tunnel client (default \"dummy-id\")\n"
            "  -port uint\n    \tHTTP server port (default 8080)\n"
            "  -print-systemd\n    \tprint systemd unit and exit\n"
            "  -ttl duration\n    \tValid auth token TTL (default 1m0s)\n");
}

TEST(Flags, ParseForms) {
  Fixture f;
  std::ostringstream out;
  // One or two dashes work, and a value may follow = or come as the next argument. A bool takes no
  // separate argument, so "rest" ends the flags and three arguments remain. 0x10 is read as 16.
  auto r = f.fs.Parse({"-port", "0x10", "--name=x", "-ttl=1m30s", "-print-systemd", "rest", "-alias", "a"}, out);
  EXPECT_EQ(r, FlagSet::Outcome::Ok);
  EXPECT_EQ(*f.port, 16u);
  EXPECT_EQ(*f.name, "x");
  EXPECT_EQ(*f.ttl, 90s);
  EXPECT_TRUE(*f.print);
  EXPECT_EQ(*f.empty, "");  // parsing stopped at "rest"
  EXPECT_EQ(f.fs.Args().size(), 3u);
  EXPECT_EQ(f.fs.Values().at("ttl"), "1m30s");
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, FlagSet::Outcome::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       FlagSet::Outcome::Error,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "-1"}, FlagSet::Outcome::Error, "invalid value \"-1\" for flag -port: parse error"},
      {{"-ttl", "10"}, FlagSet::Outcome::Error, "invalid value \"10\" for flag -ttl: parse error"},
      {{"-port"}, FlagSet::Outcome::Error, "flag needs an argument: -port"},
      {{"-print-systemd=maybe"},
       FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for -print-systemd: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, "Usage of prog:"},
      {{"--help"}, FlagSet::Outcome::Help, "Usage of prog:"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::ostringstream out;
    EXPECT_EQ(f.fs.Parse(c.args, out), c.outcome) << c.args[0];
    std::string text = out.str();
    // Compares the message line only; the usage text after it is checked by one of its entries.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    EXPECT_NE(text.find("  -port uint\n"), std::string::npos) << "usage follows";
  }
}

TEST(Flags, CommandLineOutcomeAsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
  } cases[] = {
      {{"-port", "1", "rest"}, std::nullopt},
      {{"-help"}, 0},
      {{"-port", "abc"}, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::ostringstream out;
    // No status means the program should go on; help exits with 0 and a bad flag with 2.
    EXPECT_EQ(f.fs.ParseCommandLine(c.args, out), c.status) << c.args[0];
  }
}
