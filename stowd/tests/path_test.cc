/*
 * Checks how a client path such as /home/a is turned into a path on disk through a mapping of
 * aliases to disk folders. The rule set is an argument, so POSIX and Windows behaviour are both
 * tested in one run. New builds a mapping or refuses it, Correct is then called on the result, and
 * expectCorrect compares the answer with a Want row. The later tests cover path cleaning, the
 * client path helpers and the password lookup that takes corrected paths.
 */
#include <gtest/gtest.h>

#include <string>

#include "stowd/app/internal/fs/path.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"

namespace stowd::path {
namespace {

using namespace std::string_literals;

// Either a corrected path or the error kind Correct must report.
struct Want {
  std::string path;
  const common::Error* err = nullptr;
};
Want ok(std::string p) { return {std::move(p), nullptr}; }
// Stores the address of e, so pass a long-lived error object; a temporary would bind here too and
// leave the pointer dangling.
Want fail(const common::Error& e) { return {"", &e}; }

// The ASSERT lines end this helper and not the calling test, so the remaining rows still run after
// a mismatch.
void expectCorrect(const Path& p, const std::string& client, const Want& want, const char* rules) {
  SCOPED_TRACE(std::string(rules) + " client path " + common::Quote(client));
  auto got = p.Correct(client);
  if (want.err == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want.path);
    return;
  }
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_TRUE(common::Is(got.error(), *want.err)) << got.error().Message();
  // The message repeats the path as the client sent it, before cleaning: "home/a" must give
  // "home/a: " followed by the kind's own text.
  EXPECT_EQ(got.error().Message(), client + ": " + want.err->Message());
}

TEST(PathCorrect, HostileClientPathsUnderBothRuleSets) {
  auto posix = New({{"/home", "/srv/box/"}}, kPosixRules);
  auto win = New({{"/home", "C:\\box\\"}}, kWindowsRules);
  ASSERT_TRUE(posix && win);
  // The alias is the first element left after cleaning: /home/x/../../y becomes /y, which matches
  // no alias. This also explains why /home\..\etc fails under both rule sets: with no further
  // slash inside, it is one long first element.
  struct Case {
    // A std::string built with the s suffix keeps the zero bytes in the rows; a plain char pointer
    // would end "/home/a\0b" at /home/a.
    std::string client;
    Want posix;
    Want windows;
  } cases[] = {
      {"/home", ok("/srv/box"), ok("C:\\box")},
      {"/home/", ok("/srv/box"), ok("C:\\box")},
      {"/home/photos/a.jpg", ok("/srv/box/photos/a.jpg"), ok("C:\\box\\photos\\a.jpg")},
      // ".." in every position: the alias is judged after cleaning.
      {"/../home/x", ok("/srv/box/x"), ok("C:\\box\\x")},
      {"/home/../home/x", ok("/srv/box/x"), ok("C:\\box\\x")},
      {"/home/a/../b", ok("/srv/box/b"), ok("C:\\box\\b")},
      {"/home/a/..", ok("/srv/box"), ok("C:\\box")},
      {"/home/..", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/home/../etc/passwd", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/home/x/../../y", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/home/a/../../..", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"..", fail(ErrPathIsNotAbsolute), fail(ErrPathIsNotAbsolute)},
      {"../home/x", fail(ErrPathIsNotAbsolute), fail(ErrPathIsNotAbsolute)},
      {"/home/...", ok("/srv/box/..."), ok("C:\\box\\...")},
      // Repeated and dot elements.
      {"//home//x", ok("/srv/box/x"), ok("C:\\box\\x")},
      {"/./home/./x/.", ok("/srv/box/x"), ok("C:\\box\\x")},
      // Zero bytes.
      {"/home/a\0b"s, fail(ErrInvalidPath), fail(ErrInvalidPath)},
      {"/home\0/x"s, fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      // Backslashes: an ordinary character here, a separator on Windows.
      {"/home/a\\b", ok("/srv/box/a\\b"), fail(ErrInvalidPath)},
      {"/home/..\\..\\Windows", ok("/srv/box/..\\..\\Windows"), fail(ErrInvalidPath)},
      {"/home\\..\\etc", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      // Colons: drive letters and alternate data streams on Windows.
      {"/home/c:d", ok("/srv/box/c:d"), fail(ErrInvalidPath)},
      {"/home/C:/Windows", ok("/srv/box/C:/Windows"), fail(ErrInvalidPath)},
      {"/home/a.txt:stream", ok("/srv/box/a.txt:stream"), fail(ErrInvalidPath)},
      // Reserved device names on Windows, in any case, with blanks or extensions.
      {"/home/CON", ok("/srv/box/CON"), fail(ErrInvalidPath)},
      {"/home/docs/nul.txt", ok("/srv/box/docs/nul.txt"), fail(ErrInvalidPath)},
      {"/home/com1 ", ok("/srv/box/com1 "), fail(ErrInvalidPath)},
      {"/home/Lpt9.tar.gz/x", ok("/srv/box/Lpt9.tar.gz/x"), fail(ErrInvalidPath)},
      {"/home/conout$", ok("/srv/box/conout$"), fail(ErrInvalidPath)},
      {"/home/CONSOLE", ok("/srv/box/CONSOLE"), ok("C:\\box\\CONSOLE")},
      {"/home/COM0", ok("/srv/box/COM0"), ok("C:\\box\\COM0")},
      // Names that differ from the alias only in case, or extend it.
      {"/HOME/x", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/Home", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/homer/x", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      {"/other/a", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
      // Missing leading slash, empty, bare "/".
      {"home/a", fail(ErrPathIsNotAbsolute), fail(ErrPathIsNotAbsolute)},
      {"", fail(ErrPathIsNotAbsolute), fail(ErrPathIsNotAbsolute)},
      {"/", fail(ErrInvalidRoot), fail(ErrInvalidRoot)},
  };
  for (const auto& c : cases) {
    expectCorrect(*posix, c.client, c.posix, "posix");
    expectCorrect(*win, c.client, c.windows, "windows");
  }
}

TEST(PathCorrect, SlashAliasAndUnreachableAliases) {
  // Looked-up names have a single element, so neither "/home/" with its trailing slash nor the
  // two-element "/a/b" can match, and "/" does not serve as a fallback for them.
  auto p = New({{"/", "/srv/root"}, {"/home/", "/srv/a"}, {"/a/b", "/srv/b"}}, kPosixRules);
  ASSERT_TRUE(p);
  expectCorrect(*p, "/", ok("/srv/root"), "posix");
  expectCorrect(*p, "/home/", fail(ErrInvalidRoot), "posix");
  expectCorrect(*p, "/a/b/c", fail(ErrInvalidRoot), "posix");
}

TEST(PathNew, Refusals) {
  struct Case {
    Pairs pairs;
    const Rules* rules;
    // Where an entry is at fault, the message starts with the alias or disk path as given, so an
    // empty alias leaves a leading colon.
    std::string message;
    const common::Error* kind;
  } cases[] = {
      {{}, &kPosixRules, "empty mapping", &ErrEmptyMapping},
      {{{"/home", "/a"}, {"/home", "/b"}}, &kPosixRules, "/home: duplicate alias", &ErrDuplicateAlias},
      {{{"home", "/a"}}, &kPosixRules, "home: path is not absolute", &ErrPathIsNotAbsolute},
      {{{"", "/a"}}, &kPosixRules, ": path is not absolute", &ErrPathIsNotAbsolute},
      {{{"/home", "box"}}, &kPosixRules, "box: path is not absolute", &ErrPathIsNotAbsolute},
      {{{"/home", "C:\\box"}}, &kPosixRules, "C:\\box: path is not absolute", &ErrPathIsNotAbsolute},
      {{{"/home", "\\box"}}, &kWindowsRules, "\\box: path is not absolute", &ErrPathIsNotAbsolute},
      {{{"/home", "C:box"}}, &kWindowsRules, "C:box: path is not absolute", &ErrPathIsNotAbsolute},
      {{{"/home", "/srv/box"}}, &kWindowsRules, "/srv/box: path is not absolute", &ErrPathIsNotAbsolute},
  };
  for (const auto& c : cases) {
    auto p = New(c.pairs, *c.rules);
    ASSERT_FALSE(p.has_value()) << c.message;
    EXPECT_EQ(p.error().Message(), c.message);
    EXPECT_TRUE(common::Is(p.error(), *c.kind)) << c.message;
  }
  // Windows disks need a volume and a root: a drive letter with either slash, or a server and
  // share. C:box above lacks the root and \box lacks the drive, so both are refused.
  for (const char* disk : {"C:\\box", "c:/box", "\\\\server\\share", "\\\\server\\share\\dir", "//server/share"}) {
    EXPECT_TRUE(New({{"/home", disk}}, kWindowsRules)) << disk;
  }
  // A network disk keeps its volume when joined.
  auto unc = New({{"/home", "\\\\nas\\share\\"}}, kWindowsRules);
  ASSERT_TRUE(unc);
  // The volume here is \\nas\share. The client path is cleaned to /home/a/b first, so its ".."
  // cannot eat into the share name.
  expectCorrect(*unc, "/home/../home/a/b", ok("\\\\nas\\share\\a\\b"), "windows");
  expectCorrect(*unc, "/home", ok("\\\\nas\\share\\"), "windows");  // a share root keeps its separator
}

TEST(PathRules, Clean) {
  struct Case {
    const Rules* rules;
    const char* in;
    const char* out;
  } cases[] = {
      {&kPosixRules, "/srv/box/", "/srv/box"},
      {&kPosixRules, "/", "/"},
      {&kPosixRules, "//a//./b/../c", "/a/c"},
      {&kPosixRules, "/../a", "/a"},
      {&kPosixRules, "a/../../b", "../b"},
      {&kPosixRules, "", "."},
      {&kWindowsRules, "C:\\box\\", "C:\\box"},
      {&kWindowsRules, "C:/box/./x/..", "C:\\box"},
      {&kWindowsRules, "C:\\", "C:\\"},
      {&kWindowsRules, "C:\\..\\..", "C:\\"},
      {&kWindowsRules, "C:", "C:."},
      {&kWindowsRules, "\\\\srv\\sh\\..\\x", "\\\\srv\\sh\\x"},
      // ".." may bring a drive-like element to the front: it stays relative.
      {&kWindowsRules, "a/../c:", ".\\c:"},
      {&kWindowsRules, ".#\\..\\b:\\x", ".\\b:\\x"},
      {&kWindowsRules, ".\\c:", ".\\c:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rules->clean(c.in), c.out) << c.in;
}

TEST(ClientPathHelpers, RootJoinDirName) {
  EXPECT_EQ(fs::Root("/home/a/b"), "/home");
  EXPECT_EQ(fs::Root("/home"), "/home");
  EXPECT_EQ(fs::Root("/"), "/");
  // Root cleans before taking the first element, so home is cancelled by ".." and docs comes
  // first.
  EXPECT_EQ(fs::Root("//home/../docs/x"), "/docs");
  EXPECT_EQ(fs::Join({"/home", ".system", "id"}), "/home/.system/id");
  // A slash is put between the parts whatever they hold: "/home/", "/" and "/x" add up to three
  // slashes.
  EXPECT_EQ(fs::Join({"/home/", "/x"}), "/home///x");  // no cleaning
  EXPECT_EQ(fs::DirName("/home/docs"), "docs");
  EXPECT_EQ(fs::DirName("/home/docs/"), "");
  EXPECT_EQ(fs::DirName("/home"), "home");
}

TEST(PasswordService, LookupAndDuplicates) {
  auto s = password::New({{"/srv/box/", "secret"}, {"/srv/open", ""}}, kPosixRules);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Password("/srv/box/photos/a.jpg"), "secret");
  EXPECT_EQ(s->Password("/srv/box"), "secret");
  EXPECT_EQ(s->Password("/srv/open/x"), "");  // an empty password is still found
  EXPECT_EQ(s->Password("/srv/other/x"), std::nullopt);

  // Every corrected path finds its disk's password.
  auto p = New({{"/home", "/srv/box/"}}, kPosixRules);
  ASSERT_TRUE(p);
  // The disk is written as /srv/box/ in both mappings, while Correct returns /srv/box for the bare
  // alias; the lookup has to bridge that difference.
  for (const char* client : {"/home", "/home/a/../b", "/home/.system/x/y.zip"}) {
    auto abs = p->Correct(client);
    ASSERT_TRUE(abs);
    EXPECT_EQ(s->Password(*abs), "secret") << client;
  }

  auto twice = password::New({{"C:\\box", "a"}, {"C:\\box\\", "b"}}, kWindowsRules);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "password define twice for: C:\\box");
}

}  // namespace
}  // namespace stowd::path
