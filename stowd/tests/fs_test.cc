/*
 * Runs the file, folder, archive and record-store classes on real temporary directories and checks
 * what they leave on disk from outside, with std::filesystem, Python's zipfile and unzip. Two
 * return styles meet here: a Result is true on success, while a bare Error is true when something
 * failed, so ASSERT_TRUE(f.Append(...)) and ASSERT_FALSE(f.Concat(...)) both expect success. Each
 * test makes its own directory and shares no files with the others. Within a test the order
 * matters, because later steps work on what earlier ones left behind. Two hand-written readers
 * supply the input that ordinary files cannot give: an error in mid-stream and wrong length
 * claims.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files_support.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/fs/folder.h"
#include "stowd/app/internal/fs/tmp_storage.h"

namespace stowd::fs {
namespace {

using stowd::testing::ReadFile;
using stowd::testing::RunShell;
using stowd::testing::TempDir;
using stowd::testing::WriteFile;

// Hands out its data in small pieces, then fails.
class FailingReader : public Reader {
 public:
  // The first call gives at most three bytes and succeeds; the second fails. The error therefore
  // reaches the caller after data has already been handed over.
  common::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return common::Fail(common::Error::New("gzip: invalid checksum"));
    sent_ = true;
    n = std::min<size_t>(n, 3);
    std::memcpy(buf, "abc", n);
    return n;
  }

 private:
  bool sent_ = false;
};

// The three appends build on one another: 6 bytes, then 11, then a failing one. The folders a and
// a/b do not exist before the first call.
TEST(FsFile, AppendCreatesFoldersAndKeepsBytesBeforeAFailure) {
  TempDir dir;
  File f;
  StringReader first("hello ");
  auto info = f.Append(dir / "a/b/c.txt", first);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->CurrentSize, 6u);
  StringReader second("world");
  EXPECT_EQ(f.Append(dir / "a/b/c.txt", second)->CurrentSize, 11u);

  FailingReader bad;
  // The reader yields "abc" before its error, so the file grows from 11 to 14 bytes although
  // Append reports a failure. A caller must not take an error to mean that nothing was written.
  auto failed = f.Append(dir / "a/b/c.txt", bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "copy: gzip: invalid checksum");
  EXPECT_EQ(ReadFile(dir / "a/b/c.txt"), "hello worldabc");

  // A regular file stands where a folder is needed, so the failure comes from making the folders,
  // before any copying; the "mkdir: " prefix tells the two stages apart.
  WriteFile(dir / "plain", "x");
  StringReader r("y");
  auto blocked = f.Append(dir / "plain/sub/file", r);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("mkdir: ")) << blocked.error().Message();
}

TEST(FsFile, Concat) {
  TempDir dir;
  File f;
  WriteFile(dir / "p1", "one,");
  WriteFile(dir / "p2", "two");
  WriteFile(dir / "out/dest", "old content");

  // No sources is a success that creates nothing, not even an empty destination.
  EXPECT_FALSE(f.Concat({}, dir / "nothing"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));

  const std::string missing = dir / "p-missing";
  // The second source is missing, so the failure comes after p1 could be read. The destination
  // must keep its old bytes, and the unfinished output stays beside it as dest.tmp.
  auto err = f.Concat({dir / "p1", missing}, dir / "out/dest");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open input " + missing + ": open " + missing + ": No such file or directory");
  EXPECT_EQ(ReadFile(dir / "out/dest"), "old content");
  EXPECT_TRUE(std::filesystem::exists(dir / "out/dest.tmp"));

  // This runs with the dest.tmp of the failed call still there. The result holds "one," just
  // twice, for the two times p1 is listed, so nothing of the leftover gets in, and the temporary
  // name is gone afterwards.
  ASSERT_FALSE(f.Concat({dir / "p1", dir / "p2", dir / "p1"}, dir / "out/dest"));
  EXPECT_EQ(ReadFile(dir / "out/dest"), "one,twoone,");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/dest.tmp"));
  EXPECT_EQ(ReadFile(dir / "p1"), "one,");  // sources untouched
  // Missing parent folders of the destination are created, as with Append.
  EXPECT_FALSE(f.Concat({dir / "p2"}, dir / "new/deep/dest"));
  EXPECT_EQ(ReadFile(dir / "new/deep/dest"), "two");
}

TEST(FsFile, StatIsFileExistsAndDelete) {
  TempDir dir;
  File f;
  WriteFile(dir / "f", "12345");
  std::filesystem::create_directory(dir / "d");
  struct Case {
    std::string path;
    bool exists;
    // When this is empty, both IsFile and Stat must fail with that error. The path below a regular
    // file matters because the system reports it as "not a directory" rather than "no such file",
    // yet callers must see the same error for both.
    std::optional<bool> isFile;  // nullopt: ErrFilenameNotFound
  } cases[] = {
      {dir / "f", true, true},
      {dir / "d", true, false},
      {dir / "missing", false, std::nullopt},
      {dir / "f/below-a-file", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A missing path is a successful answer of false here, not an error, so the Result can be
    // dereferenced in all four cases.
    EXPECT_EQ(*f.Exists(c.path), c.exists);
    auto isFile = f.IsFile(c.path);
    auto stat = f.Stat(c.path);
    if (c.isFile) {
      EXPECT_EQ(*isFile, *c.isFile);
      ASSERT_TRUE(stat);
    } else {
      EXPECT_TRUE(common::Is(isFile.error(), ErrFilenameNotFound));
      EXPECT_TRUE(common::Is(stat.error(), ErrFilenameNotFound));
    }
  }
  EXPECT_EQ(f.Stat(dir / "f")->CurrentSize, 5u);

  // Deleting is idempotent: the second call, with the file already gone, reports success too.
  EXPECT_FALSE(f.Delete(dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_FALSE(f.Delete(dir / "f"));  // already gone
}

TEST(FsFile, Move) {
  TempDir dir;
  File f;
  WriteFile(dir / "a", "new");
  WriteFile(dir / "b", "old");
  WriteFile(dir / "tree/x", "x");

  EXPECT_TRUE(common::Is(f.Move(dir / "missing", dir / "c"), ErrFilenameNotFound));
  // An existing destination file is replaced without an error.
  ASSERT_FALSE(f.Move(dir / "a", dir / "b"));
  EXPECT_EQ(ReadFile(dir / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // The folders p and p/q are created on the way.
  ASSERT_FALSE(f.Move(dir / "b", dir / "p/q/r"));
  EXPECT_EQ(ReadFile(dir / "p/q/r"), "new");
  // A folder moves with everything in it, and the parent "moved" is created as well.
  ASSERT_FALSE(f.Move(dir / "tree", dir / "moved/tree"));
  EXPECT_EQ(ReadFile(dir / "moved/tree/x"), "x");
}

TEST(FsFile, SliceRanges) {
  TempDir dir;
  File f;
  WriteFile(dir / "f", "0123456789");
  // Ranges are half-open: 2 to 5 gives the bytes at 2, 3 and 4, "234". An end past the file is cut
  // to its size, so 8 to 100 gives "89". A start at or behind the end gives an empty slice, not an
  // error.
  struct Case {
    uint64_t start, end;
    std::string want;
  } cases[] = {
      {0, 10, "0123456789"}, {2, 5, "234"}, {8, 100, "89"}, {10, 20, ""}, {50, 60, ""}, {3, 3, ""},
  };
  for (const auto& c : cases) {
    auto s = f.Slice({dir / "f", c.start, c.end});
    ASSERT_TRUE(s);
    auto got = ReadAll(**s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.start << "-" << c.end;
    EXPECT_FALSE((*s)->Close());
  }
  // The error has to keep both the system's message and its identity as ErrFilenameNotFound, so
  // that callers can test for it without parsing text.
  auto missing = f.Slice({dir / "missing", 0, 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_TRUE(common::Is(missing.error(), ErrFilenameNotFound));  // gone since the caller looked
}

// Hands out data in pieces of a fixed size and claims a length that may be
// wrong.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece, std::optional<uint64_t> claim)
      : data_(std::move(data)), piece_(piece), claim_(claim) {}
  // Gives the smallest of the room offered, the piece size and what is left. "short" in pieces of
  // 2 comes as 2, 2 and 1 bytes, then 0, which marks the end.
  common::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The claim stays the same however much has been read, so ReadAll may use it as a hint at most.
  std::optional<uint64_t> Remaining() const override { return claim_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  std::optional<uint64_t> claim_;
};

TEST(FsReader, ReadAllWhateverTheClaimedLength) {
  // 307207 bytes, a size that is not a multiple of the piece sizes used. The i / 251 term shifts
  // the pattern as it goes on, since i * 13 alone would repeat every 256 bytes and could hide a
  // piece put in the wrong place.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 251);
  struct Case {
    std::string data;
    size_t piece;
    // The claims cover the exact length, none at all, too small (10 and 0 for the big data) and
    // far too large (307207 for five bytes). The result must be the data itself in each case.
    std::optional<uint64_t> claim;
  } cases[] = {
      {big, 1 << 20, big.size()}, {big, 4093, big.size()}, {big, 1 << 20, std::nullopt}, {big, 5000, std::nullopt},
      {big, 1 << 20, 10},         {big, 777, 0},           {"short", 2, big.size()},     {"", 1, 0},
      {"", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    PieceReader r(c.data, c.piece, c.claim);
    auto got = ReadAll(r);
    ASSERT_TRUE(got);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data. A
    // missing claim shows up in the message as the largest uint64_t.
    EXPECT_TRUE(*got == c.data) << c.data.size() << " bytes in pieces of " << c.piece << ", claimed "
                                << c.claim.value_or(-1);
  }
}

TEST(FsFolder, ContentAndModTimes) {
  TempDir dir;
  Folder fo;
  WriteFile(dir / "b.txt", "12345");
  WriteFile(dir / "a/inner", "");
  WriteFile(dir / ".system/x/y.zip", "z");
  WriteFile(dir / ".hidden", "h");
  WriteFile(dir / "C", "");  // byte order: upper case first

  // Five entries exist at the top level but three come back: Content leaves out the names that
  // start with a dot.
  auto items = fo.Content(dir.path());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Name, "C");
  EXPECT_EQ((*items)[1].Name, "a");
  EXPECT_EQ((*items)[1].Kind, "folder");
  EXPECT_EQ((*items)[1].Size, 0);
  EXPECT_EQ((*items)[2].Name, "b.txt");
  EXPECT_EQ((*items)[2].Kind, "file");
  EXPECT_EQ((*items)[2].Size, 5);

  EXPECT_TRUE(fo.Content(dir / "a")->empty() == false);
  std::filesystem::create_directory(dir / "empty");
  EXPECT_TRUE(fo.Content(dir / "empty")->empty());
  // A regular file, a missing path and a path below a file all count as a folder that is not
  // found.
  for (const auto& p : {dir / "b.txt", dir / "missing", dir / "b.txt/x"}) {
    EXPECT_TRUE(common::Is(fo.Content(p).error(), ErrFolderIsNotFound)) << p;
  }

  // Unlike Content, this also lists the dot names, in the same byte order. "empty" appears because
  // it was created a few lines above.
  auto times = fo.ContentModTime(dir.path());
  ASSERT_TRUE(times);
  std::vector<std::string> names;
  for (const auto& t : *times) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".system", "C", "a", "b.txt", "empty"}));
  // The absolute difference allows for a file time slightly ahead of the clock. The wide limit
  // only has to catch a wrong epoch or unit.
  const auto age = std::chrono::system_clock::now() - (*times)[0].ModTime;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  EXPECT_FALSE(fo.ContentModTime(dir / "missing"));
}

TEST(FsFolder, CreateAndDelete) {
  TempDir dir;
  Folder fo;
  ASSERT_FALSE(fo.Create(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // 0777 without 0755 leaves 022, so this demands that group and others cannot write. A stricter
  // umask in the environment still passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
  // Creating is not idempotent, unlike deleting: an existing folder is an error, and so is a file
  // of that name.
  EXPECT_TRUE(common::Is(fo.Create(dir / "a/b/c"), ErrFolderAlreadyExists));
  WriteFile(dir / "file", "");
  EXPECT_TRUE(common::Is(fo.Create(dir / "file"), ErrFolderAlreadyExists));

  WriteFile(dir / "a/b/c/deep.txt", "x");
  // Removes the whole tree, and a second call on the missing folder succeeds.
  EXPECT_FALSE(fo.Delete(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_FALSE(fo.Delete(dir / "a"));
}

// Lists each archive with Python's zipfile after a full integrity check:
// one line per entry, "name method size", or the failure. One interpreter
// for all of them, as starting it is the slow part.
std::vector<std::string> pythonZipListings(const std::vector<std::string>& archives) {
  // The "--" line is printed after a failure too, so each archive keeps its place in the result.
  // The script has to avoid single quotes because the shell command wraps it in them; the same
  // holds for the archive paths.
  const char* script =
      "import sys, zipfile\n"
      "for a in sys.argv[1:]:\n"
      "  try:\n"
      "    z = zipfile.ZipFile(a)\n"
      "    bad = z.testzip()\n"
      "    if bad: print(\"bad entry \" + bad)\n"
      "    for i in z.infolist(): print(i.filename, i.compress_type, i.file_size)\n"
      "  except Exception as e: print(\"python zipfile failed:\", e)\n"
      "  print(\"--\")\n";
  std::string cmd = "python3 -c '" + std::string(script) + "'";
  for (const auto& a : archives) cmd += " '" + a + "'";
  auto [status, out] = RunShell(cmd + " 2>&1");
  // Starts with one open listing, and each "--" opens the next, so one too many is left at the
  // end. Two archives go from 1 to 3 listings, and pop_back brings them down to 2.
  std::vector<std::string> listings(1);
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = out.substr(pos, nl - pos + 1);
    if (line == "--\n")
      listings.emplace_back();
    else
      listings.back() += line;
  }
  listings.pop_back();
  // On failure the only element is the interpreter's output, so a comparison in the calling test
  // shows the reason.
  if (status != 0 || listings.size() != archives.size()) return {"python3 failed: " + out};
  return listings;
}

// Index 0 exists even when Python fails, since the failure is returned as one element.
std::string pythonZipListing(const std::string& archive) { return pythonZipListings({archive})[0]; }

TEST(FsArchive, EntriesAndContent) {
  TempDir dir;
  Folder fo;
  WriteFile(dir / "src/a/b/c.txt", std::string(10000, 'c'));
  WriteFile(dir / "src/a/.hidden", "h");
  WriteFile(dir / "src/z.txt", "zz");
  std::filesystem::create_directory(dir / "src/empty");
  // Opening a FIFO for reading blocks until a writer comes, so the walk has to skip it by type
  // without opening it.
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);  // must not hang the walk
  std::filesystem::create_symlink(dir / "src/a", dir / "src/link-to-folder");
  std::filesystem::create_symlink(dir / "src/z.txt", dir / "src/link-to-file");

  ASSERT_FALSE(fo.Archive(dir / "out.zip", dir / "src"));
  // Folders are entries of their own, with a trailing slash and method 0 (stored); files use
  // method 8 (deflate). The link to a file is archived as the two bytes it points to, while the
  // FIFO and the link to a folder are left out.
  EXPECT_EQ(pythonZipListing(dir / "out.zip"),
            "a/ 0 0\n"
            "a/.hidden 8 1\n"
            "a/b/ 0 0\n"
            "a/b/c.txt 8 10000\n"
            "empty/ 0 0\n"
            "link-to-file 8 2\n"
            "z.txt 8 2\n");
  // Unpacks with a second tool into a fresh folder, to check the content as well as the directory
  // of the archive.
  auto [status, out] = RunShell("cd '" + dir.path() + "' && mkdir x && cd x && unzip -q ../out.zip && cat a/b/c.txt");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(10000, 'c'));
}

TEST(FsArchive, EmptyMissingAndSelfContaining) {
  TempDir dir;
  Folder fo;
  std::filesystem::create_directory(dir / "empty");
  ASSERT_FALSE(fo.Archive(dir / "empty.zip", dir / "empty"));
  auto err = fo.Archive(dir / "missing.zip", dir / "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + (dir / "missing") + ": No such file or directory");

  // The disk itself, with the archive inside its own system folder.
  WriteFile(dir / "disk/docs/a.txt", "a");
  std::filesystem::create_directories(dir / "disk/.system/id");
  // The archive lies within the tree being walked, so it has to leave itself out: .system/id/ is
  // listed below, but not disk.zip.
  ASSERT_FALSE(fo.Archive(dir / "disk/.system/id/disk.zip", dir / "disk"));
  // An empty string means a readable archive without entries, because a file that is absent or
  // broken would give a "python zipfile failed" line. So missing.zip is a valid empty archive even
  // though Archive returned an error for it.
  EXPECT_EQ(pythonZipListings({dir / "empty.zip", dir / "missing.zip", dir / "disk/.system/id/disk.zip"}),
            (std::vector<std::string>{"", "",
                                      ".system/ 0 0\n"
                                      ".system/id/ 0 0\n"
                                      "docs/ 0 0\n"
                                      "docs/a.txt 8 1\n"}));
  // Collected after the archive is finished, and checked at the end of the test.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "disk/.system/id"))
    left.push_back(e.path().filename());
  // A disk reached through a link is archived like the folder itself.
  std::filesystem::create_directory_symlink(dir / "disk/docs", dir / "docs-link");
  ASSERT_FALSE(fo.Archive(dir / "linked.zip", dir / "docs-link"));
  EXPECT_EQ(pythonZipListing(dir / "linked.zip"), "a.txt 8 1\n");
  EXPECT_EQ(left, std::vector<std::string>{"disk.zip"});  // no temporary file behind
}

TEST(FsArchive, LeavesOutTheNamedTopLevelEntryOnly) {
  TempDir dir;
  Folder fo;
  WriteFile(dir / "disk/.system/old/old.zip", "z");
  WriteFile(dir / "disk/a/.system", "kept");
  WriteFile(dir / "disk/.systems", "kept");
  std::filesystem::create_directories(dir / "disk/.system/new");
  // The last argument is matched against whole names at the top level. The old archive under
  // .system goes, while .systems, which merely begins the same way, and a/.system, which lies
  // deeper, both stay.
  ASSERT_FALSE(fo.Archive(dir / "disk/.system/new/disk.zip", dir / "disk", nullptr, ".system"));
  EXPECT_EQ(pythonZipListing(dir / "disk/.system/new/disk.zip"),
            ".systems 8 4\n"
            "a/ 0 0\n"
            "a/.system 8 4\n");
}

// The server's own files are private whatever the umask; a partial upload
// too, since the owner's file is not finished.
TEST(FsModes, PrivateFilesAndFoldersUnderUmask022) {
  // Under this mask a file created with the usual 0666 would end up as 0644. Finding 0600 below
  // therefore shows that the mode was asked for explicitly.
  stowd::testing::ScopedUmask mask(022);
  using stowd::testing::ModeOf;
  TempDir dir;
  File f;
  StringReader part("abc");
  ASSERT_TRUE(f.Append(dir / "disk/new/part.bin", part));
  EXPECT_EQ(ModeOf(dir / "disk/new/part.bin"), 0600);
  EXPECT_EQ(ModeOf(dir / "disk/new"), 0755);  // the owner's folder
  ASSERT_FALSE(f.Concat({dir / "disk/new/part.bin"}, dir / "disk/joined.bin"));
  EXPECT_EQ(ModeOf(dir / "disk/joined.bin"), 0600);

  // The store creates its own folder, which has to be closed to others as well as the record
  // inside it.
  TMPStorage<file::models::UploadMeta> store(dir / "tmp/meta");
  ASSERT_FALSE(store.Save("0b5c9f0e-1c1a-4c69-9b0e-3f1d2a4b5c6d", {"/srv/box/a", 1}));
  EXPECT_EQ(ModeOf(store.entityPath("0b5c9f0e-1c1a-4c69-9b0e-3f1d2a4b5c6d")), 0600);
  EXPECT_EQ(ModeOf(dir / "tmp/meta"), 0700);

  Folder fo;
  // Both levels are new here, and both have to be private, not just the last one.
  ASSERT_FALSE(fo.CreatePrivate(dir / "disk/.system/id"));
  EXPECT_EQ(ModeOf(dir / "disk/.system"), 0700);
  EXPECT_EQ(ModeOf(dir / "disk/.system/id"), 0700);
  ASSERT_FALSE(fo.Create(dir / "disk/shared/inner"));
  EXPECT_EQ(ModeOf(dir / "disk/shared"), 0755);
  ASSERT_FALSE(fo.Archive(dir / "disk/.system/id/new.zip", dir / "disk/new"));
  ASSERT_FALSE(fo.Archive(dir / "disk/.system/id/empty.zip", dir / "disk/shared/inner"));  // written apart
  EXPECT_EQ(ModeOf(dir / "disk/.system/id/new.zip"), 0600);
  EXPECT_EQ(ModeOf(dir / "disk/.system/id/empty.zip"), 0600);
}

// Sanitizers make every one of the 65536 deflate streams slow (large
// allocations get poisoned); the format check gains nothing from them.
using testing_support::kSanitized;

TEST(FsArchive, Zip64ForMoreThan65535Entries) {
  if (kSanitized) GTEST_SKIP() << "format check only; too slow under sanitizers";
  TempDir dir("stowd-test", stowd::testing::FastTempBase());
  Folder fo;
  // One more than the 65535 that the 16-bit entry count of the classic end record can hold, so the
  // archive needs the Zip64 records.
  const int kFiles = 65536;
  std::filesystem::create_directory(dir / "many");
  for (int i = 0; i < kFiles; ++i) {
    // Each descriptor is closed before the next file is opened; keeping 65536 open would run into
    // the process limit.
    int fd = ::open((dir / ("many/f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_FALSE(fo.Archive(dir / "many.zip", dir / "many"));
  auto [status, out] = RunShell("unzip -tq '" + (dir / "many.zip") + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("No errors detected in compressed data"), std::string::npos) << out;
  // unzip only reads past 65535 entries through the Zip64 end records.
  auto [lstatus, listing] = RunShell("unzip -l '" + (dir / "many.zip") + "' | tail -1");
  EXPECT_NE(listing.find(std::to_string(kFiles) + " files"), std::string::npos) << listing;
}

// Deflating more than 4 GiB takes minutes on a small machine, so this runs
// only on request: STOWD_BIG_ZIP_TEST=1.
TEST(FsArchive, Zip64ForAFileLargerThan4GiB) {
  // The test is on the variable being set, so any value turns it on, even 0.
  if (std::getenv("STOWD_BIG_ZIP_TEST") == nullptr) GTEST_SKIP() << "set STOWD_BIG_ZIP_TEST=1 to run";
  TempDir dir;
  Folder fo;
  // 4294971399 bytes, just over the 4294967295 that a 32-bit size field can hold.
  const uint64_t kSize = (uint64_t(4) << 30) + 4096 + 7;
  WriteFile(dir / "big/small.txt", "small");
  {
    int fd = ::open((dir / "big/sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writing the last four bytes gives the file its full size at once. The hole before them reads
    // as zeros and takes up hardly any disk space.
    ASSERT_EQ(::pwrite(fd, "tail", 4, off_t(kSize - 4)), 4);  // sparse up to here
    ::close(fd);
  }
  ASSERT_FALSE(fo.Archive(dir / "big.zip", dir / "big"));
  EXPECT_EQ(pythonZipListing(dir / "big.zip"), "small.txt 8 5\nsparse.bin 8 " + std::to_string(kSize) + "\n");
  auto [status, out] = RunShell("unzip -tq '" + (dir / "big.zip") + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

using file::models::UploadMeta;

TEST(FsTMPStorage, SaveLoadDelete) {
  TempDir dir;
  TMPStorage<UploadMeta> store(dir / "meta");
  const std::string key = "0b5c9f0e-1c1a-4c69-9b0e-3f1d2a4b5c6d";

  // A key that was never saved is a success with an empty optional, which callers can tell apart
  // from a record that cannot be read.
  auto none = store.Load(key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The quotes in the name must be escaped in the JSON, and 53687091200 (50 GiB) does not fit in
  // 32 bits.
  ASSERT_FALSE(store.Save(key, {"/srv/box/a \"b\".bin", 53687091200}));
  EXPECT_EQ(store.entityPath(key), dir / ("meta/" + key + ".json"));
  EXPECT_EQ(ReadFile(store.entityPath(key)), R"({"filename":"/srv/box/a \"b\".bin","size":53687091200})");
  // None of the bits for group and others may be set.
  EXPECT_EQ(stowd::testing::ModeOf(store.entityPath(key)) & 077, 0);

  ASSERT_FALSE(store.Save(key, {"/srv/box/c", 1}));  // replaces
  auto loaded = store.Load(key);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->Filename, "/srv/box/c");
  EXPECT_EQ((*loaded)->Size, 1u);

  // A record that cannot be written faithfully is refused and the old one kept.
  EXPECT_TRUE(store.Save(key, {"/srv/box/\xff", 2}));
  EXPECT_EQ((*store.Load(key))->Filename, "/srv/box/c");
  // Looks at the folder after two successful saves and a refused one, so leftovers of either kind
  // would show.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "meta")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{key + ".json"});  // no temporary files left

  ASSERT_FALSE(store.Delete(key));
  EXPECT_FALSE(store.Load(key)->has_value());
  EXPECT_FALSE(store.Delete(key));

  // Broken syntax, a missing size and a negative size are all errors. They must not pass for an
  // absent record, which would look like an upload that never began.
  for (const char* bad : {"{not json", R"({"filename":"x"})", R"({"filename":"x","size":-1})"}) {
    WriteFile(store.entityPath("bad"), bad);
    auto loaded = store.Load("bad");
    EXPECT_FALSE(loaded) << bad;
  }
}

}  // namespace
}  // namespace stowd::fs
