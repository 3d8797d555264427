/*
 * Sends real HTTP requests through the handlers and the file and folder services down to a
 * temporary disk published as /home, then checks both the response and what is left on the disk.
 * Both services share one alias table, one log and one FakeTasks, so a task id from either can be
 * looked up in the same place. FakeTasks runs the work inside the call, which means background
 * work has ended before its response is built. The requests of a test share one disk, so later
 * ones depend on what earlier ones did.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "files_support.h"
#include "tests/support/live_server.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/fs/folder.h"
#include "stowd/app/internal/transport/web/file_handler.h"
#include "stowd/app/internal/transport/web/folder_handler.h"

namespace stowd::web {
namespace {

using stowd::testing::FakeTasks;
using stowd::testing::CapturedLog;
using stowd::testing::ReadFile;
using stowd::testing::TempDir;
using stowd::testing::WriteFile;

// A path must be wrapped in this to reach a service: the raw "/home/a.txt" is answered 400, since
// '.' is not in the base64 alphabet.
std::string b64(const std::string& s) { return common::Base64Encode(s); }

// The four folder routes and the two file routes over a disk in a temporary
// folder, on a real HTTP server on a free port.
class Handlers : public ::testing::Test {
 protected:
  // Both sets of routes go onto the router before the server starts, so no request can arrive at a
  // half-filled one.
  void SetUp() override {
    // One table for both services, so /home means the same folder to a move and to a listing.
    auto aliases = std::make_shared<path::Path>(*path::New({{"/home", disk.path()}}));
    initFileHandler(live.router, std::make_shared<file::Service>(file::Service::Deps{
                                     .fileFS = std::make_shared<fs::File>(),
                                     .asyncTask = tasks,
                                     .path = aliases,
                                     .logger = log.Logger(),
                                 }));
    initFolderHandler(live.router, std::make_shared<folder::Service>(folder::Service::Deps{
                                       .folderFS = std::make_shared<fs::Folder>(),
                                       .path = aliases,
                                       .asyncTask = tasks,
                                       .foldersArchiveDirName = ".system",
                                       .logger = log.Logger(),
                                   }));
    live.Start();
  }

  common::HttpResponse send(const std::string& method, const std::string& target, common::Headers headers) {
    return live.Call(method, target, std::move(headers));
  }

  // Members are destroyed in reverse order: the server goes first, and the tasks, the log and the
  // disk it works on go after it.
  TempDir disk;
  CapturedLog log{CapturedLog::Format::Json};
  // The outcomes are kept without a lock, so requests are sent one at a time and a status is read
  // after the response has come back.
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  testing_support::LiveServer live;
};

// The rows run from top to bottom on one disk, and some need the rows before them: "create again"
// gets its 409 because "create" has just made p/q/r. A row that changes the disk must not take
// away what a later one uses.
TEST_F(Handlers, StatusesAndBodies) {
  WriteFile(disk / "a.txt", "abc");
  WriteFile(disk / "b.txt", "b");
  WriteFile(disk / "docs/x.txt", "12345");
  WriteFile(disk / ".system/hidden", "");
  // Gives the docs listing a folder next to the file: "sub" is reported with size -1 and x.txt
  // with its 5 bytes.
  std::filesystem::create_directories(disk / "docs/sub");
  std::filesystem::create_directories(disk / "empty");
  std::filesystem::create_directories(disk / "gone/inner");

  struct Case {
    const char* name;
    std::string method, target;
    common::Headers headers;
    long status;
    std::string body;
  } cases[] = {
      // Path headers absent, empty or not base64: 400 before any service call.
      {"delete file no header", "DELETE", "/file", {}, 400, ""},
      {"delete file empty header", "DELETE", "/file", {{"x-file-path", ""}}, 400, ""},
      {"delete file not base64", "DELETE", "/file", {{"x-file-path", "/home/a.txt"}}, 400, ""},
      {"move without new path", "PATCH", "/file", {{"x-file-path", b64("/home/a.txt")}}, 400, ""},
      {"move bad new path",
       "PATCH",
       "/file",
       {{"x-file-path", b64("/home/a.txt")}, {"x-new-file-path", "%%"}},
       400,
       ""},
      {"list no header", "GET", "/folder", {}, 400, ""},
      {"create not base64", "POST", "/folder", {{"x-folder-path", "a"}}, 400, ""},
      {"delete folder no header", "DELETE", "/folder", {}, 400, ""},
      {"download no header", "POST", "/folder/download", {}, 400, ""},
      // Error kinds of the services.
      {"delete missing file", "DELETE", "/file", {{"x-file-path", b64("/home/missing")}}, 404, ""},
      {"delete a folder as a file", "DELETE", "/file", {{"x-file-path", b64("/home/docs")}}, 409, ""},
      {"delete outside the alias", "DELETE", "/file", {{"x-file-path", b64("/home/../etc/passwd")}}, 400, ""},
      {"move missing",
       "PATCH",
       "/file",
       {{"x-file-path", b64("/home/nope")}, {"x-new-file-path", b64("/home/y")}},
       404,
       ""},
      {"move folder into itself",
       "PATCH",
       "/file",
       {{"x-file-path", b64("/home/docs")}, {"x-new-file-path", b64("/home/docs/sub/docs")}},
       500,
       ""},
      {"move",
       "PATCH",
       "/file",
       {{"x-file-path", b64("/home/b.txt")}, {"x-new-file-path", b64("/home/new/b.txt")}},
       204,
       ""},
      {"list missing", "GET", "/folder", {{"x-folder-path", b64("/home/missing")}}, 404, ""},
      {"list a file", "GET", "/folder", {{"x-folder-path", b64("/home/a.txt")}}, 404, ""},
      {"list other alias", "GET", "/folder", {{"x-folder-path", b64("/Home")}}, 400, ""},
      {"list with spaces around",
       "GET",
       "/folder",
       {{"x-folder-path", b64("  /home/docs\t\n")}},
       200,
       "{\"items\":[{\"name\":\"sub\",\"kind\":\"folder\",\"size\":-1},{\"name\":\"x.txt\",\"kind\":\"file\",\"size\":5}]}\n"},
      {"list empty", "GET", "/folder", {{"x-folder-path", b64("/home/empty")}}, 200, "{\"items\":[]}\n"},
      {"create", "POST", "/folder", {{"x-folder-path", b64("/home/p/q/r")}}, 201, ""},
      {"create again", "POST", "/folder", {{"x-folder-path", b64("/home/p/q/r")}}, 409, ""},
      {"create over a file", "POST", "/folder", {{"x-folder-path", b64("/home/a.txt")}}, 409, ""},
      {"delete the disk", "DELETE", "/folder", {{"x-folder-path", b64("/home")}}, 403, ""},
      {"delete folder refused path", "DELETE", "/folder", {{"x-folder-path", b64("home/gone")}}, 400, ""},
      {"download refused path", "POST", "/folder/download", {{"x-folder-path", b64("/")}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // An error is told by the status alone, with an empty body; in this table just the two
    // successful listings carry one.
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_FALSE(res.HasHeader("X-Logic-Error")) << c.name;
  }
  // The folder "new" was not there before, so the move has to create the missing parent as well.
  EXPECT_EQ(ReadFile(disk / "new/b.txt"), "b");
  EXPECT_TRUE(std::filesystem::is_directory(disk / "p/q/r"));
  // The 403 for /home must have left the disk itself in place.
  EXPECT_TRUE(std::filesystem::is_directory(disk.path()));
}

// Empties the disk step by step: a.txt is deleted, docs is archived and then deleted, so that at
// the end just the system folder with the archive remains and the listing of /home must be empty.
TEST_F(Handlers, BackgroundWorkAnswersWithTaskIds) {
  WriteFile(disk / "a.txt", "abc");
  WriteFile(disk / "docs/a/b/c.txt", "c");
  // 8+4+4+4+12 digits and 4 hyphens make 36 characters, the length the archive path pattern below
  // allows for the id.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

  auto del = send("DELETE", "/file", {{"x-file-path", b64("/home/a.txt")}});
  EXPECT_EQ(del.status, 201);
  EXPECT_TRUE(std::regex_match(del.Header("X-Task-ID"), uuid)) << del.Header("X-Task-ID");
  // Status gives "" for an id it has not handed out, so "done" also proves that the header carries
  // the real task id.
  EXPECT_EQ(tasks->Status(del.Header("X-Task-ID")), "done");
  EXPECT_FALSE(std::filesystem::exists(disk / "a.txt"));

  auto zip = send("POST", "/folder/download", {{"x-folder-path", b64("/home/docs")}});
  EXPECT_EQ(zip.status, 201);
  EXPECT_EQ(zip.body, "");
  const std::string archive = zip.Header("x-archive-path");  // plain text, not base64
  std::smatch m;
  // Must match before going on, because m[1] is read next. The pattern takes any 36 characters as
  // the folder name, and the id form is checked separately.
  ASSERT_TRUE(std::regex_match(archive, m, std::regex("/home/\\.system/(.{36})/docs\\.zip"))) << archive;
  EXPECT_TRUE(std::regex_match(m[1].str(), uuid));
  EXPECT_EQ(tasks->Status(zip.Header("X-Task-ID")), "done");
  // substr(6) drops "/home/", leaving ".system/<id>/docs.zip" to be joined to the disk's real
  // path. unzip -Z1 prints one entry name per line.
  auto [status, listing] = stowd::testing::RunShell("unzip -Z1 '" + disk / archive.substr(6) + "'");
  // Names are relative to the archived folder, so there is no "docs/" in front, and folders have
  // entries of their own ending in a slash.
  EXPECT_EQ(listing, "a/\na/b/\na/b/c.txt\n");

  auto rm = send("DELETE", "/folder", {{"x-folder-path", b64("/home/docs")}});
  EXPECT_EQ(rm.status, 201);
  EXPECT_TRUE(std::regex_match(rm.Header("X-Task-ID"), uuid));
  EXPECT_FALSE(std::filesystem::exists(disk / "docs"));
  // A folder that is not there still gets a task, which ends "done".
  auto missing = send("DELETE", "/folder", {{"x-folder-path", b64("/home/docs")}});
  EXPECT_EQ(missing.status, 201);
  EXPECT_EQ(tasks->Status(missing.Header("X-Task-ID")), "done");

  auto listing2 = send("GET", "/folder", {{"x-folder-path", b64("/home")}});
  EXPECT_EQ(listing2.status, 200);
  EXPECT_EQ(listing2.Header("Content-Type"), "application/json");
  EXPECT_EQ(listing2.body, "{\"items\":[]}\n");  // the system folder stays hidden
  // HEAD is answered by the same route as the listing, with its status but without the body.
  auto head = send("HEAD", "/folder", {{"x-folder-path", b64("/home")}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace stowd::web
