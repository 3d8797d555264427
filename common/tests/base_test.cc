/*
 * Checks the small value helpers by feeding fixed inputs and comparing exact texts: error wrapping
 * and formatting, version choice, duration parsing and printing, UUIDs, base64 and JSON logging.
 * The parsers return a value or an error, so the tables hold accepted and rejected inputs side by
 * side. The cases share no state, and the log test writes to a stream in memory.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/log.h"
#include "common/uuid.h"
#include "common/version.h"

using namespace common;
using namespace std::chrono_literals;

TEST(Error, WrapJoinAndIdentity) {
  const Error root = Error::New("not found");
  const Error other = Error::New("not found");  // same text, different value
  // The %w is replaced by the wrapped error's text, while the link to root stays, so Is finds it
  // through two levels.
  Error wrapped = Error::Wrap("failed to do request: %w", root);
  EXPECT_EQ(wrapped.Message(), "failed to do request: not found");
  Error twice = Error::Wrap("outer: %w", wrapped);
  EXPECT_TRUE(Is(twice, root));
  EXPECT_FALSE(Is(twice, other));
  // The empty Error in the middle adds neither text nor a blank line. Joining nothing but empty
  // errors gives an empty one, as checked below.
  Error joined = Error::Join({Error::New("unknown error"), Error(), twice});
  EXPECT_EQ(joined.Message(), "unknown error\nouter: failed to do request: not found");
  EXPECT_TRUE(Is(joined, root));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  // Unlike Wrap, Prefix takes its text literally, so a %w inside a path survives.
  Error prefixed = Error::Prefix("/home/%w", root);
  EXPECT_EQ(prefixed.Message(), "/home/%w: not found");
  EXPECT_TRUE(Is(prefixed, root));
  EXPECT_EQ(Format("unknown log level: %s (%d) %q", {"WARN", "7", "a\"b"}), "unknown log level: WARN (7) \"a\\\"b\"");
  // A mark classifies without showing in the text.
  Error marked = Error::Mark(wrapped, other);
  EXPECT_EQ(marked.Message(), wrapped.Message());
  EXPECT_TRUE(Is(marked, other));
  EXPECT_TRUE(Is(marked, root));
}

TEST(Version, BuildVersionThenRevisionThenUnknown) {
  // The first text that is not empty wins.
  EXPECT_EQ(VersionText("1.4.2", "abc123"), "1.4.2");
  EXPECT_EQ(VersionText("", "abc123"), "abc123");
  EXPECT_EQ(VersionText("", ""), "unknown");
}

// A leading sign covers the whole text: -2h45m is -(7200 + 2700) s. The value 9223372036854775808
// is one above the int64_t maximum and must be refused, not wrapped.
TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    int64_t ns;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"5s", 5'000'000'000, true},
      {"300ms", 300'000'000, true},
      {"1.5s", 1'500'000'000, true},
      {"1m30s", 90'000'000'000, true},
      {"-2h45m", -9'900'000'000'000, true},
      {"+10us", 10'000, true},
      {"10\u00b5s", 10'000, true},
      {".5h", 1'800'000'000'000, true},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001, true},
      {"", 0, false},
      {"5", 0, false},
      {"s", 0, false},
      {"1x", 0, false},
      {"-", 0, false},
      {".s", 0, false},
      {"9223372036854775808ns", 0, false},
      {"1e3s", 0, false},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d && c.ok) {
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
  EXPECT_EQ(ParseDuration("1x").error().Message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
}

TEST(Duration, CanonicalText) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {250'000'000, "250ms"},
      {5'000'000'000, "5s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {1'500'000'000, "1.5s"},
      {-60'000'000'000, "-1m0s"},
      {86'400'000'000'000, "24h0m0s"},
  };
  // Once minutes appear, the smaller units are printed even when zero, and hours are the largest
  // unit, so a day is 24h0m0s. Below a second the unit shrinks: 1100 ns prints as 1.1 of a
  // microsecond.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
}

TEST(UUID, NewAndParseForms) {
  std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 opens the third group (8 digits, dash, 4 digits, dash), where a UUID carries its
  // version.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, NewUUID());
  for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  const char* good[] = {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8",
                        "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"};
  for (auto g : good) EXPECT_TRUE(IsUUID(g)) << g;
  // Among the refused forms are one digit short, a wrong separator, an unclosed brace and a digit
  // that is not hexadecimal.
  const char* bad[] = {"abc",
                       "",
                       "6ba7b810-9dad-11d1-80b4-00c04fd430c",
                       "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                       "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                       "6ba7b810-9dad-11d1-80b4-00c04fd430cg"};
  for (auto b : bad) EXPECT_FALSE(IsUUID(b)) << b;
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(Base64Encode("/home/a.jpg"), "L2hvbWUvYS5qcGc=");
  EXPECT_EQ(Base64Decode("L2hvbWUvYS5qcGc=").value(), "/home/a.jpg");
  EXPECT_EQ(Base64Decode("").value(), "");
  EXPECT_EQ(Base64Decode("YQ==").value(), "a");
  // Refuses missing padding, the URL alphabet's - and _, data after padding, too much padding and
  // spaces.
  const char* bad[] = {"L2hvbWUvYS5qcGc", "L2h-bWU=", "L2h_bWU=", "YQ=a", "Y===", "YQ== ", "Y Q=="};
  for (auto b : bad) EXPECT_FALSE(Base64Decode(b).has_value()) << b;
}

TEST(Log, JsonEscapingAndLevels) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n<&>\x01"), "\"a\\\"b\\\\c\\n<&>\\u0001\"");
  // A byte that is not valid UTF-8 becomes the replacement character, while the valid two-byte
  // sequence below passes unchanged.
  EXPECT_EQ(JsonQuote("\xff"), "\"\\ufffd\"");
  EXPECT_EQ(JsonQuote("\xd0\xbf"), "\"\xd0\xbf\"");
  EXPECT_TRUE(ParseLevel("warn").has_value());
  EXPECT_FALSE(ParseLevel("WARN").has_value());
  EXPECT_EQ(ParseLevel("WARN").error().Message(), "unknown log level: WARN");

  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  auto logger = Logger::Json(mem, Level::Warn, {{"version", "v1"}});
  logger.Info("dropped");
  logger.Warn("kept", {{"id", "x"}, {"n", 3}, {"err", Error::New("boom")}});
  // The stream must be closed before buf and len are read, as open_memstream sets them only on
  // flush or close. The buffer is then the caller's to free.
  fclose(mem);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  auto msgPos = out.find(
      "\"level\":\"WARN\",\"msg\":\"kept\",\"version\":\"v1\",\"id\":\"x\",\"n\":3,\"err\":\"boom\"}\n");
  EXPECT_NE(msgPos, std::string::npos) << out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("{\"time\":\"", 0), 0u);
}
