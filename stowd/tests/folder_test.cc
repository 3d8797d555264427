/*
 * Tests the folder service and the cleaner of its archive folders, mostly on a temporary disk.
 * Downloads write a zip into a fresh folder below the disk's system folder, and the cleaner later
 * removes such folders by age, so the tests cover both ends of an archive's life. Most service
 * tests use FakeTasks, where the work has ended when the call returns; the last one uses the real
 * task registry with a slowed archive step to test stopping. Fake file systems stand in where
 * failures or exact modification times are needed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

using namespace std::string_literals;

#include "common/sync.h"
#include "files_support.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/folder/cleaner.h"
#include "stowd/app/internal/folder/folder.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/folder.h"

namespace stowd::folder {
namespace {

using nlohmann::json;
using stowd::testing::CapturedLog;
using stowd::testing::TempDir;
using stowd::testing::WriteFile;

// Both parameters exist for the failure tests: a file system that fails, and a system folder name
// that cannot form a path.
struct Fixture : stowd::testing::DiskFixture {
  std::shared_ptr<Service> service(std::shared_ptr<const FolderFS> fs = std::make_shared<fs::Folder>(),
                                   std::string systemDir = ".system") {
    return std::make_shared<Service>(Service::Deps{.folderFS = std::move(fs),
                                                   .path = aliases,
                                                   .asyncTask = tasks,
                                                   .foldersArchiveDirName = std::move(systemDir),
                                                   .logger = log.Logger()});
  }
};

TEST(FolderService, ContentAndCreate) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "b.txt", "abc");
  // Puts the system folder on the disk, so the count of two items below proves that the listing
  // leaves it out.
  WriteFile(f.disk / ".system/x/old.zip", "");

  ASSERT_FALSE(s->Create("/home/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(f.disk / "a/b/c"));
  EXPECT_TRUE(common::Is(s->Create("/home/a/b/c"), errs::ErrConflict));
  EXPECT_TRUE(common::Is(s->Create("/home/b.txt"), errs::ErrConflict));

  auto items = s->Content("/home");
  ASSERT_TRUE(items);
  // Asserted, not just expected, because the items are indexed next. They come in name order: "a",
  // then "b.txt".
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Name, "a");
  EXPECT_EQ((*items)[0].Kind, "folder");
  EXPECT_EQ((*items)[1].Name, "b.txt");
  EXPECT_EQ((*items)[1].Size, 3);
  EXPECT_TRUE(f.log.Records().empty());

  EXPECT_TRUE(common::Is(s->Content("/home/missing").error(), errs::ErrNotFound));
  // A file is no folder to list, so it gets the same error and the same log message as a missing
  // path.
  EXPECT_TRUE(common::Is(s->Content("/home/b.txt").error(), errs::ErrNotFound));
  EXPECT_TRUE(common::Is(s->Content("/other").error(), errs::ErrBadRequest));
  EXPECT_TRUE(common::Is(s->Create("home/x"), errs::ErrBadRequest));
  // Four records for six refused calls: the two conflicts from Create are not logged.
  EXPECT_EQ(f.log.Stripped(),
            (std::vector<json>{
                {{"level", "WARN"}, {"msg", "corrected path is missing"}, {"path", f.disk / "missing"}},
                {{"level", "WARN"}, {"msg", "corrected path is missing"}, {"path", f.disk / "b.txt"}},
                {{"level", "WARN"}, {"msg", "correct path error"}, {"err", "/other: invalid root"}},
                {{"level", "WARN"}, {"msg", "correct path error"}, {"err", "home/x: path is not absolute"}},
            }));
}

// Delete hands back a task id without looking whether the folder exists; a missing one ends
// "done", since the wanted state is already there. The whole disk is refused before any task is
// made.
TEST(FolderService, DeleteRunsInTheBackground) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "a/b/c.txt", "x");

  auto id = s->Delete("/home/a");
  ASSERT_TRUE(id);
  EXPECT_TRUE(common::IsUUID(*id));
  EXPECT_EQ(f.tasks->Status(*id), "done");
  EXPECT_FALSE(std::filesystem::exists(f.disk / "a"));

  auto missing = s->Delete("/home/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(f.tasks->Status(*missing), "done");

  // Three spellings of the disk's root. The last one still counts as the root although /home/a was
  // removed above.
  for (const char* wholeDisk : {"/home", "/home/", "/home/a/.."}) {
    EXPECT_TRUE(common::Is(s->Delete(wholeDisk).error(), errs::ErrForbidden)) << wholeDisk;
  }
  EXPECT_TRUE(std::filesystem::is_directory(f.disk.path()));
  // The s suffix builds a string of full length; a plain literal would stop at the zero byte and
  // name the valid path "/home/a".
  EXPECT_TRUE(common::Is(s->Delete("/home/a\0b"s).error(), errs::ErrBadRequest));
}

// Checks the path given to the client, the file behind it, and that repeated downloads do not
// share a folder.
TEST(FolderService, DownloadWritesAnArchiveIntoTheSystemFolder) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "docs/a/b/c.txt", "content");
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The last group
  // catches the file name, which is compared per case.
  const std::regex form(R"(/home/\.system/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/(.*))");

  // The zip is named after the text behind the last slash of the client's path: "/home/docs" gives
  // "docs.zip", while "/home/docs/" has nothing there and gives ".zip". The first case is repeated
  // at the end to show that the same request gets a new archive.
  struct Case {
    std::string client;
    std::string name;
  } cases[] = {{"/home/docs", "docs.zip"}, {"/home/docs/", ".zip"}, {"/home", "home.zip"}, {"/home/docs", "docs.zip"}};
  std::set<std::string> archives;
  for (const auto& c : cases) {
    auto got = s->Download(c.client);
    ASSERT_TRUE(got) << c.client;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got->ArchivePath, m, form)) << got->ArchivePath;
    EXPECT_EQ(m[1], c.name);
    EXPECT_EQ(f.tasks->Status(got->TaskID), "done");
    // The client fetches it by the client path it was given.
    auto abs = f.aliases->Correct(got->ArchivePath);
    // The service returns a client path, so it has to go through the aliases before the disk can
    // be asked about it.
    ASSERT_TRUE(abs);
    EXPECT_TRUE(std::filesystem::is_regular_file(*abs));
    archives.insert(got->ArchivePath);
  }
  // A set drops duplicates, so four cases leave four entries only if no two paths are equal.
  EXPECT_EQ(archives.size(), 4u);  // every download has its own folder

  auto docs = s->Download("/home/docs");
  auto [status, listing] = stowd::testing::RunShell("unzip -Z1 '" + *f.aliases->Correct(docs->ArchivePath) + "'");
  EXPECT_EQ(listing, "a/\na/b/\na/b/c.txt\n");
  EXPECT_TRUE(f.log.Records().empty());

  // A missing folder is noticed only by the task; an empty zip stays behind.
  auto missing = s->Download("/home/missing");
  ASSERT_TRUE(missing);
  // Download itself succeeded and gave out a path, so a client has to look at the task's status
  // before fetching the archive.
  EXPECT_EQ(f.tasks->Status(missing->TaskID), "error");
  // 22 bytes is the size of the end record that closes a zip, which is all that a zip without
  // entries contains.
  EXPECT_EQ(std::filesystem::file_size(*f.aliases->Correct(missing->ArchivePath)), 22u);
  auto records = f.log.Stripped();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "folder archive error");
  EXPECT_EQ(records[0]["err"], "stat " + (f.disk / "missing") + ": No such file or directory");
}

// A zip of the whole disk holds the owner's hidden entries but not the
// disk's system folder with the earlier archives; a folder named like it
// deeper in the disk is archived as any other.
TEST(FolderService, ArchiveOfTheDiskLeavesItsSystemFolderOut) {
  // The exclusion concerns one folder, the system folder at the root of the disk, and not each
  // folder of that name.
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "docs/.system/notes.txt", "n");
  WriteFile(f.disk / ".hidden", "h");
  // Puts an archive into the system folder first, so there is something that the zips of the whole
  // disk could wrongly pick up. Each later round adds another.
  auto earlier = s->Download("/home/docs");
  ASSERT_TRUE(earlier);
  ASSERT_EQ(f.tasks->Status(earlier->TaskID), "done");

  for (const char* wholeDisk : {"/home", "/home/", "/home/docs/.."}) {
    auto got = s->Download(wholeDisk);
    ASSERT_TRUE(got);
    EXPECT_EQ(f.tasks->Status(got->TaskID), "done");
    auto [status, listing] = stowd::testing::RunShell("unzip -Z1 '" + *f.aliases->Correct(got->ArchivePath) + "'");
    // The exact listing proves both halves: docs/.system is in, the root's .system is not. The
    // order is by byte value, with '.' before 'd'.
    EXPECT_EQ(listing, ".hidden\ndocs/\ndocs/.system/\ndocs/.system/notes.txt\n") << wholeDisk;
  }
  auto docs = s->Download("/home/docs");
  auto [status, listing] = stowd::testing::RunShell("unzip -Z1 '" + *f.aliases->Correct(docs->ArchivePath) + "'");
  // Seen from docs, its .system is at the top of the archive and is still kept: what counts is the
  // place on the disk, not the place in the zip.
  EXPECT_EQ(listing, ".system/\n.system/notes.txt\n");
}

// Archives are copies of the owner's files: whatever the umask, only the
// server's user can reach them.
TEST(FolderService, ArchivesArePrivateWhateverTheUmask) {
  // With this mask a file created with mode 0666 would end as 0644 and a folder created with 0777
  // as 0755, so the private modes below cannot come from the mask. It belongs to the whole
  // process; the guard puts the old one back at the end of the test.
  stowd::testing::ScopedUmask mask(022);
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "docs/a.txt", "a");
  for (const char* folder : {"/home/docs", "/home/missing"}) {  // a zip and an empty one
    auto got = s->Download(folder);
    ASSERT_TRUE(got);
    const std::string archive = *f.aliases->Correct(got->ArchivePath);
    EXPECT_EQ(stowd::testing::ModeOf(archive), 0600) << folder;
    EXPECT_EQ(stowd::testing::ModeOf(std::filesystem::path(archive).parent_path()), 0700) << folder;
  }
  // The system folder is private as well, not just the folder of each archive.
  EXPECT_EQ(stowd::testing::ModeOf(f.disk / ".system"), 0700);
  ASSERT_FALSE(s->Create("/home/shared"));
  // 0777 without the bits of 022 is 0755: the stricter mode applies to archives and not to folders
  // the owner creates.
  EXPECT_EQ(stowd::testing::ModeOf(f.disk / "shared"), 0755);  // the owner's folders keep the usual mode
}

// Fails every operation with a plain (not a kind) error.
class BrokenFS : public FolderFS {
 public:
  // Download does not get this far with BrokenFS, because CreatePrivate fails first; the log
  // message about the archive base path shows it.
  common::Error Archive(const std::string&, const std::string&, std::vector<std::string>*,
                        const std::string&) const override {
    return err();
  }
  common::Result<std::vector<models::FolderItem>> Content(const std::string&) const override {
    return common::Fail(err());
  }
  common::Error Create(const std::string&) const override { return err(); }
  common::Error CreatePrivate(const std::string&) const override { return err(); }
  common::Error Delete(const std::string&) const override { return err(); }
  static common::Error err() { return common::Error::New("disk on fire"); }
};

// A caller sees just the internal kind, while the cause "disk on fire" goes to the log. Each
// failing call leaves one record, so the order of calls here fixes the indexes checked below.
TEST(FolderService, FailuresAreLoggedAndReducedToInternal) {
  Fixture f;
  auto s = f.service(std::make_shared<BrokenFS>());
  EXPECT_TRUE(common::Is(s->Content("/home/a").error(), errs::ErrInternal));
  EXPECT_TRUE(common::Is(s->Create("/home/a"), errs::ErrInternal));
  EXPECT_TRUE(common::Is(s->Download("/home/a").error(), errs::ErrInternal));
  // The path is fine, so an id is returned; the failure appears in the task's status and in the
  // log.
  auto id = s->Delete("/home/a");
  ASSERT_TRUE(id);
  EXPECT_EQ(f.tasks->Status(*id), "error");
  // An archive folder name that cannot be a path on this disk.
  auto bad = f.service(std::make_shared<fs::Folder>(), std::string("bad\0name", 8));
  // The length 8 keeps the zero byte and the letters after it in the name. The client's "/home" is
  // valid and the fault lies in the server's own setting, so the answer is internal and not a bad
  // request.
  EXPECT_TRUE(common::Is(bad->Download("/home").error(), errs::ErrInternal));

  const json fire = "disk on fire";
  auto records = f.log.Stripped();
  // One each for Content, Create, the first Download, Delete and the Download with the bad name.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], (json{{"level", "ERROR"}, {"msg", "failed to fetch folder content"}, {"err", fire}}));
  EXPECT_EQ(records[1], (json{{"level", "ERROR"}, {"msg", "failed to create folder"}, {"err", fire}}));
  EXPECT_EQ(records[2],
            (json{{"level", "ERROR"}, {"msg", "failed to create folder archive base path"}, {"err", fire}}));
  EXPECT_EQ(records[3], (json{{"level", "ERROR"}, {"msg", "failed to delete folder"}, {"err", fire}}));
  EXPECT_EQ(records[4]["msg"], "unexpected path correction error");
  EXPECT_EQ(records[4]["level"], "ERROR");
}

// Entries with set modification times; records what was removed.
class FakeStatFS : public FolderStatFS {
 public:
  // Keyed by the full path of the listed folder; a path without a key fails to open, which is how
  // a test sets up a missing system folder.
  std::map<std::string, std::vector<models::ItemWithModTime>> content;
  std::set<std::string> undeletable;
  // Mutable because the interface's Delete is const. It keeps the order of removal, and a refused
  // removal is not added.
  mutable std::vector<std::string> deleted;

  common::Result<std::vector<models::ItemWithModTime>> ContentModTime(const std::string& p) const override {
    auto it = content.find(p);
    if (it == content.end()) return common::Fail(common::Error::New("open " + p + ": no such file or directory"));
    return it->second;
  }
  common::Error Delete(const std::string& p) const override {
    if (undeletable.contains(p)) return common::Error::New("remove " + p + ": busy");
    deleted.push_back(p);
    return {};
  }
};

// Runs a single pass with a given time, so ages are exact and no thread or waiting is involved.
TEST(FolderCleaner, OnePassRemovesExpiredTopLevelEntries) {
  using namespace std::chrono_literals;
  CapturedLog log{CapturedLog::Format::Json};
  // Read once and used both for the entries and for the pass; a second reading would make "at-ttl"
  // slightly older than the limit and lose the boundary case.
  const auto now = std::chrono::system_clock::now();
  auto fs = std::make_shared<FakeStatFS>();
  // With a limit of 1h, 24h and 48h are expired and 59min is kept. Exactly 1h already counts as
  // expired.
  fs->content["/d1/.system"] = {
      {"expired", now - 24h}, {"at-ttl", now - 1h}, {"fresh", now - 59min}, {"stuck", now - 48h}};
  fs->content["/d3/.system"] = {{"old", now - 2h}};
  fs->undeletable = {"/d1/.system/stuck"};
  // "/d2/" with its trailing slash must still become "/d2/.system", as the log record below shows.
  // No content is set for it, so reading it fails.
  Cleaner c({.cleanTargets = CleanTargets({"/d1", "/d2/", "/d3"}, ".system"),
             .folderStatFS = fs,
             .cleanPeriod = 1h,
             .modTimeTTL = 1h,
             .logger = log.Logger()});
  c.clean(common::Context(), now);

  // Neither the stuck entry nor the unreadable /d2 ends the pass: /d3 comes after both and is
  // still cleaned.
  EXPECT_EQ(fs->deleted, (std::vector<std::string>{"/d1/.system/expired", "/d1/.system/at-ttl", "/d3/.system/old"}));
  EXPECT_EQ(log.Stripped(), (std::vector<json>{
                                {{"level", "ERROR"},
                                 {"msg", "failed to delete expired item"},
                                 {"abs_path", "/d1/.system/stuck"},
                                 {"err", "remove /d1/.system/stuck: busy"}},
                                {{"level", "ERROR"},
                                 {"msg", "failed to read folder content for cleaning"},
                                 {"root", "/d2/.system"},
                                 {"err", "open /d2/.system: no such file or directory"}},
                            }));

  // A fired stop signal ends the pass before anything is touched.
  fs->deleted.clear();
  auto [stopped, cancel] = common::WithCancel(common::Context());
  cancel();
  // "expired" is still in the fake's content, so without the stop signal this second pass would
  // delete it again.
  c.clean(stopped, now);
  EXPECT_TRUE(fs->deleted.empty());
}

// The same rule on real folders, with the periodic loop in a thread of its own, from its start to
// its stop.
TEST(FolderCleaner, PeriodicJobOnTheDisk) {
  using namespace std::chrono_literals;
  TempDir disk;
  CapturedLog log{CapturedLog::Format::Json};
  WriteFile(disk / ".system/old-id/a.zip", "z");
  WriteFile(disk / ".system/new-id/b.zip", "z");
  // Access and modification time, both 7200 seconds or 2h back, twice the limit of 1h. They are
  // set after a.zip was written, because adding an entry renews its folder's modification time.
  // The zip itself stays new, so the folder's own time is what decides.
  const timespec past[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (disk / ".system/old-id").c_str(), past, 0), 0);

  // The period of 10ms lets a pass come soon, while the limit of 1h keeps new-id out of reach for
  // the whole test.
  auto cleaner = std::make_shared<Cleaner>(Cleaner::Deps{.cleanTargets = CleanTargets({disk.path()}, ".system"),
                                                         .folderStatFS = std::make_shared<fs::Folder>(),
                                                         .cleanPeriod = 10ms,
                                                         .modTimeTTL = 1h,
                                                         .logger = log.Logger()});
  auto [stop, cancel] = common::WithCancel(common::Context());
  // The thread gets its own copy of the stop context. It uses the cleaner by reference, so it has
  // to be joined before the test ends.
  std::thread job([&, stop = stop] { cleaner->StartPeriodicClean(stop); });
  testing_support::WaitFor([&] { return !std::filesystem::exists(disk / ".system/old-id"); }, 10s);
  // Has to come before the join: the job runs until it is told to stop, and join would otherwise
  // not return.
  cancel();
  job.join();
  EXPECT_FALSE(std::filesystem::exists(disk / ".system/old-id"));
  EXPECT_TRUE(std::filesystem::exists(disk / ".system/new-id/b.zip"));
  // Nothing stands between the start and stop records, so the passes ran without an error.
  EXPECT_EQ(log.Stripped(), (std::vector<json>{{{"level", "INFO"}, {"msg", "start periodic clean job"}},
                                               {{"level", "INFO"}, {"msg", "stopped periodic clean job"}}}));
}

}  // namespace
}  // namespace stowd::folder

namespace stowd::folder {
namespace {

// The real disk, with an archive step that reports its start and then takes
// a while, as a big folder would.
class SlowArchiveFS : public FolderFS {
 public:
  // A promise can be fulfilled once, and a second set_value throws, so one object of this class
  // serves a single Archive call.
  mutable std::promise<void> started;
  // Atomic because the thread doing the archive sets it while the test's thread reads it.
  mutable std::atomic<bool> finished{false};
  common::Error Archive(const std::string& archivePath, const std::string& folderPath,
                        std::vector<std::string>* skipped, const std::string& leaveOut) const override {
    started.set_value();
    // Keeps the archive running long enough for the test to send its stop signal in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto err = disk_.Archive(archivePath, folderPath, skipped, leaveOut);
    // Set after the real archive has been written, so true means that the work was not cut short.
    finished = true;
    return err;
  }
  common::Result<std::vector<models::FolderItem>> Content(const std::string& p) const override {
    return disk_.Content(p);
  }
  common::Error Create(const std::string& p) const override { return disk_.Create(p); }
  common::Error CreatePrivate(const std::string& p) const override { return disk_.CreatePrivate(p); }
  common::Error Delete(const std::string& p) const override { return disk_.Delete(p); }

 private:
  fs::Folder disk_;
};

// Uses the real registry because FakeTasks would finish the archive inside Download, leaving
// nothing to interrupt. The order is what counts: start the registry, start an archive, wait until
// it runs, stop, and then see that the registry waited for it.
TEST(FolderService, StoppingTheRegistryWaitsForARunningArchive) {
  TempDir disk;
  WriteFile(disk / "docs/a.txt", "a");
  auto aliases = std::make_shared<path::Path>(*path::New({{"/home", disk.path()}}));
  auto fs = std::make_shared<SlowArchiveFS>();
  // Ten minutes for both keeps the finished task from expiring before its status is read at the
  // end.
  auto registry = std::make_shared<tasks::Service>(tasks::Service::Deps{
      .taskTTL = std::chrono::minutes(10), .checkTaskPeriod = std::chrono::minutes(10), .logger = common::Logger()});
  auto s = std::make_shared<Service>(Service::Deps{
      .folderFS = fs, .path = aliases, .asyncTask = registry, .foldersArchiveDirName = ".system", .logger = {}});

  auto [stop, cancel] = common::WithCancel(common::Context());
  // Run occupies its thread until the stop signal, so the test can go on and start a download.
  std::thread run([registry, stop = stop] { registry->Run(stop); });
  auto archive = s->Download("/home/docs");
  ASSERT_TRUE(archive);
  // Without this wait the stop could come before the archive has begun, and the test would check
  // something else. The 30 seconds are an upper limit, not a delay.
  ASSERT_EQ(fs->started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  cancel();
  // Returns when Run does, and Run may not return before the archive is done; the next check would
  // otherwise find the flag still false.
  run.join();
  EXPECT_TRUE(fs->finished);
  EXPECT_EQ(registry->TaskStatus(archive->TaskID), "done");
  auto [status, listing] = stowd::testing::RunShell("unzip -Z1 '" + *aliases->Correct(archive->ArchivePath) + "'");
  // The zip is complete and readable after the stop, not just reported as "done".
  EXPECT_EQ(listing, "a.txt\n");
}

}  // namespace
}  // namespace stowd::folder
