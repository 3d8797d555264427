/*
 * Tests the file service directly, without HTTP: client paths go in, and the returned error kind,
 * the disk, the task outcome and the log records are compared. Most tests use the real file system
 * on a temporary disk, while BrokenFS takes its place where an operation has to fail. The log is
 * checked along with the results because some refusals are logged and others are meant to stay
 * silent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "files_support.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/file/file_service.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/file.h"

namespace stowd::file {
namespace {

using nlohmann::json;
using stowd::testing::ReadFile;
using stowd::testing::WriteFile;

// The file system is a parameter so that a test can pass a failing one, while aliases, tasks and
// log stay those of the fixture, where the test can inspect them.
struct Fixture : stowd::testing::DiskFixture {
  std::shared_ptr<Service> service(std::shared_ptr<const FileFS> fs = std::make_shared<fs::File>()) {
    return std::make_shared<Service>(
        Service::Deps{.fileFS = std::move(fs), .asyncTask = tasks, .path = aliases, .logger = log.Logger()});
  }
};

// Each successful move works on the result of the one before: a.txt replaces b.txt, which then
// goes to p/q/c.txt.
TEST(FileService, Move) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "a.txt", "new");
  WriteFile(f.disk / "b.txt", "old");
  WriteFile(f.disk / "dir/x", "x");

  // An Error converts to true when there is one, so ASSERT_FALSE means success. An existing target
  // file is replaced.
  ASSERT_FALSE(s->Move("/home/a.txt", "/home/b.txt"));
  EXPECT_EQ(ReadFile(f.disk / "b.txt"), "new");
  ASSERT_FALSE(s->Move("/home/b.txt", "/home/p/q/c.txt"));
  EXPECT_EQ(ReadFile(f.disk / "p/q/c.txt"), "new");
  ASSERT_FALSE(s->Move("/home/dir", "/home/renamed"));
  EXPECT_EQ(ReadFile(f.disk / "renamed/x"), "x");
  EXPECT_TRUE(f.log.Records().empty());

  EXPECT_TRUE(common::Is(s->Move("/home/missing", "/home/y"), errs::ErrNotFound));
  // The source is valid here, so the refusal shows that the target path is checked too.
  EXPECT_TRUE(common::Is(s->Move("/home/renamed/x", "/etc/passwd"), errs::ErrBadRequest));
  EXPECT_TRUE(common::Is(s->Move("/home/../x", "/home/y"), errs::ErrBadRequest));
  // A folder cannot go below itself: the operating system refuses.
  EXPECT_TRUE(common::Is(s->Move("/home/renamed", "/home/renamed/inner"), errs::ErrInternal));
  EXPECT_TRUE(std::filesystem::exists(f.disk / "renamed/x"));

  auto records = f.log.Stripped();
  // Four calls failed but three records exist: a missing source is an ordinary answer and is not
  // logged.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (json{{"level", "WARN"}, {"msg", "correct path error"}, {"err", "/etc/passwd: invalid root"}}));
  EXPECT_EQ(records[1], (json{{"level", "WARN"}, {"msg", "correct path error"}, {"err", "/home/../x: invalid root"}}));
  EXPECT_EQ(records[2]["level"], "ERROR");
  EXPECT_EQ(records[2]["msg"], "move file error");
  EXPECT_EQ(records[2]["old"], f.disk / "renamed");
  EXPECT_EQ(records[2]["new"], f.disk / "renamed/inner");
  EXPECT_TRUE(records[2]["err"].get<std::string>().starts_with("rename ")) << records[2];
}

// The disk and its system folder cannot be replaced by a move; below the
// system folder, and for a source, it is a folder like any other.
TEST(FileService, MoveNeverReplacesTheDiskOrItsSystemFolder) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "a.txt", "a");
  std::filesystem::create_directories(f.disk / "dir");
  // Different spellings of two places: "/home/dir/../.system" comes down to /home/.system and
  // "/home/dir/.." to /home. The check therefore has to look at the cleaned path, not at the
  // client's text.
  for (const char* target :
       {"/home/.system", "/home/.system/", "/home//./.system", "/home/dir/../.system", "/home", "/home/dir/.."}) {
    EXPECT_TRUE(common::Is(s->Move("/home/a.txt", target), errs::ErrForbidden)) << target;
    EXPECT_TRUE(common::Is(s->Move("/home/dir", target), errs::ErrForbidden)) << target;
  }
  EXPECT_EQ(ReadFile(f.disk / "a.txt"), "a");
  // The system folder did not exist during the loop, so its name is protected even before there is
  // anything to replace; a plain rename would have put a.txt there.
  EXPECT_FALSE(std::filesystem::exists(f.disk / ".system"));

  ASSERT_FALSE(s->Move("/home/a.txt", "/home/.system/kept/a.txt"));
  ASSERT_FALSE(s->Move("/home/.system/kept/a.txt", "/home/dir/.system"));  // not at the root of the disk
  EXPECT_EQ(ReadFile(f.disk / "dir/.system"), "a");
  ASSERT_FALSE(s->Move("/home/.system", "/home/old-system"));
  // The folder "kept" was emptied by the move before, and goes along with its renamed parent.
  EXPECT_TRUE(std::filesystem::is_directory(f.disk / "old-system/kept"));
  EXPECT_TRUE(f.log.Records().empty());
}

TEST(FileService, Delete) {
  Fixture f;
  auto s = f.service();
  WriteFile(f.disk / "a.txt", "a");
  std::filesystem::create_directory(f.disk / "folder");

  auto id = s->Delete("/home/a.txt");
  ASSERT_TRUE(id);
  EXPECT_TRUE(common::IsUUID(*id));
  EXPECT_EQ(f.tasks->Status(*id), "done");
  EXPECT_FALSE(std::filesystem::exists(f.disk / "a.txt"));

  // Existence and kind are checked before a task is started, so these callers get an error at once
  // and no task id.
  EXPECT_TRUE(common::Is(s->Delete("/home/a.txt").error(), errs::ErrNotFound));
  EXPECT_TRUE(common::Is(s->Delete("/home/folder").error(), errs::ErrConflict));
  // The disk is refused as a folder like any other here, with a conflict, not with the forbidden
  // error that Move gives.
  EXPECT_TRUE(common::Is(s->Delete("/home").error(), errs::ErrConflict));
  EXPECT_TRUE(common::Is(s->Delete("").error(), errs::ErrBadRequest));
  EXPECT_TRUE(std::filesystem::is_directory(f.disk / "folder"));
  EXPECT_EQ(f.log.Stripped(),
            (std::vector<json>{{{"level", "WARN"}, {"msg", "correct path error"}, {"err", ": path is not absolute"}}}));
}

// A file test that fails, or a file that cannot be removed.
class BrokenFS : public FileFS {
 public:
  // Can be switched during a test, since the service holds the same object through a shared
  // pointer.
  bool isFileFails = false;
  common::Error Delete(const std::string&) const override { return common::Error::New("delete: busy"); }
  common::Result<bool> IsFile(const std::string&) const override {
    if (isFileFails) return common::Fail(common::Error::New("stat: io error"));
    return true;
  }
  common::Error Move(const std::string&, const std::string&) const override { return {}; }
};

// Covers both moments of failure. When the removal fails, the caller already has an id and learns
// of it through the task; when the check before it fails, there is no task and the caller gets an
// internal error.
TEST(FileService, DeleteFailures) {
  Fixture f;
  auto fs = std::make_shared<BrokenFS>();
  auto s = f.service(fs);
  auto id = s->Delete("/home/a");
  ASSERT_TRUE(id);
  EXPECT_EQ(f.tasks->Status(*id), "error");
  fs->isFileFails = true;
  EXPECT_TRUE(common::Is(s->Delete("/home/a").error(), errs::ErrInternal));
  EXPECT_EQ(
      f.log.Stripped(),
      (std::vector<json>{{{"level", "ERROR"}, {"msg", "failed to delete file"}, {"err", "delete: busy"}},
                         {{"level", "ERROR"}, {"msg", "failed to check if path is file"}, {"err", "stat: io error"}}}));
}

}  // namespace
}  // namespace stowd::file
