// Files, downloads, folders and archives through the real stowd, behind the
// token check of the stand-in user API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using namespace stowd_blackbox;
namespace stdfs = std::filesystem;

namespace {

// Requests go to a real stowd and the outcome is checked a second time by other means: the disk
// itself, Python's zipfile or a separate decoder. Client paths travel as Base64 in headers, and
// "/home" in them stands for the server's disk directory. Deleting and archiving only start a
// task, so its ID must be followed to "done" before the result on disk or the archive can be
// relied on. Each test starts its own server, since they differ in environment and leave different
// files behind.
const std::string kIV(16, '\x07');

common::Headers withToken(common::Headers h) {
  h.push_back({"X-Box-Api-Token", kAPIToken});
  return h;
}

// The whole file at a client path, fetched in plain ranges.
std::string downloadAll(const Stowd& server, const std::string& clientPath, uint64_t chunk = 4 << 20) {
  // The size has to be known first, because the ranges below are cut from it.
  auto stat = Call("HEAD", server.URL("/download"), withToken({{"x-file-path", B64(clientPath)}}));
  EXPECT_EQ(stat.status, 204);
  // The leading "0" turns a missing header into size 0 where stoull would throw on an empty
  // string. It changes nothing else: "011" is read as decimal 11.
  uint64_t size = std::stoull("0" + stat.Header("x-content-length"));
  std::string out;
  for (uint64_t at = 0; at < size; at += chunk) {
    // The end of a range is inclusive. With 4 MiB chunks a file of 5,000,000 bytes is fetched as
    // 0-4194303 and 4194304-4999999, the second cut short by min.
    uint64_t last = std::min(size, at + chunk) - 1;
    // The body is appended as it arrives, with no decryption, so this helper fits only servers
    // started without DISK_PASSWORD. The vector is sent all the same.
    auto r = Call("GET", server.URL("/download"),
                  withToken({{"x-file-path", B64(clientPath)},
                             {"X-Initialization-Vector", B64(kIV)},
                             {"range", "bytes=" + std::to_string(at) + "-" + std::to_string(last)}}));
    EXPECT_EQ(r.status, 200) << clientPath;
    // Stops at the first failure and returns what was read so far, which the caller then sees as a
    // damaged file.
    if (r.status != 200) break;
    out += r.body;
  }
  return out;
}

// Entry names of a zip file, and whether every entry's CRC holds, read by
// Python's zipfile.
std::pair<std::vector<std::string>, bool> zipEntries(const std::string& path) {
  // The path is put into the shell command without quotes, so it must not contain spaces or shell
  // characters. Callers therefore save a fetched archive under a plain name first. The script
  // prints the verdict on its first line and the entry names after it.
  auto r = RunShell(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(\"bad\" if z.testzip() else \"ok\")\n"
      "print(\"\\n\".join(z.namelist()))' " +
      path);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  // A script that failed prints nothing, and front() on an empty list would be undefined.
  if (lines.empty()) return {{}, false};
  bool ok = lines.front() == "ok";
  lines.erase(lines.begin());
  return {lines, ok};
}

// One request to a route and the status it must get.
struct RouteCase {
  const char* what;
  const char* method;
  const char* route;
  common::Headers headers;
  int status;
  std::string body = "";  // expected exactly when not empty
};

class StowdFiles : public ::testing::Test {
 protected:
  // Servers are local variables of the tests, so they are gone before this user API is destroyed.
  DevCloud cloud;
};

TEST_F(StowdFiles, EveryRouteEndToEnd) {
  Stowd server(cloud.Base());
  WriteFile(server.Disk() + "/docs/a.txt", "hello world");
  // Base64-encodes the values it is given, so it is for path headers only. The range is plain text
  // and must be added afterwards, as is done for the chunk request.
  auto H = [](std::initializer_list<std::pair<const char*, std::string>> paths) {
    common::Headers h;
    for (const auto& [name, clientPath] : paths) h.push_back({name, B64(clientPath)});
    return withToken(h);
  };
  common::Headers chunk = H({{"x-file-path", "/home/docs/a.txt"}});
  chunk.push_back({"X-Initialization-Vector", B64(kIV)});
  chunk.push_back({"range", "bytes=0-4"});
  // The rows share one disk and depend on their order. The folder "new" must exist before the file
  // is moved into it, the listing must run before the move, and the archive is made of a folder
  // that has been emptied again.
  const RouteCase cases[] = {
      {"size", "HEAD", "/download", H({{"x-file-path", "/home/docs/a.txt"}}), 204, ""},
      {"range", "GET", "/download", chunk, 200, "hello"},
      {"create folder", "POST", "/folder", H({{"x-folder-path", "/home/new"}}), 201, ""},
      {"list", "GET", "/folder", H({{"x-folder-path", "/home/docs"}}), 200,
       "{\"items\":[{\"name\":\"a.txt\",\"kind\":\"file\",\"size\":11}]}\n"},
      {"move", "PATCH", "/file", H({{"x-file-path", "/home/docs/a.txt"}, {"x-new-file-path", "/home/new/b.txt"}}), 204,
       ""},
      {"moved file gone", "HEAD", "/download", H({{"x-file-path", "/home/docs/a.txt"}}), 404, ""},
      {"delete file", "DELETE", "/file", H({{"x-file-path", "/home/new/b.txt"}}), 201, ""},
      {"delete folder", "DELETE", "/folder", H({{"x-folder-path", "/home/docs"}}), 201, ""},
      {"archive", "POST", "/folder/download", H({{"x-folder-path", "/home/new"}}), 201, ""},
      // Failures keep an empty body.
      {"no path header", "HEAD", "/download", withToken({}), 400, ""},
      {"path outside the disk", "GET", "/folder", H({{"x-folder-path", "/home/../etc"}}), 400, ""},
      {"unknown alias", "GET", "/folder", H({{"x-folder-path", "/Home"}}), 400, ""},
      {"range too short an IV", "GET", "/download",
       common::Headers{{"x-file-path", B64("/home/new/b.txt")},
                       {"X-Initialization-Vector", B64(std::string(15, 'i'))},
                       {"range", "bytes=0-1"},
                       {"X-Box-Api-Token", kAPIToken}},
       400, ""},
      {"no token", "GET", "/folder", {{"x-folder-path", B64("/home")}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(c.method, server.URL(c.route), c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An expected body is compared exactly, and a failure must have an empty one. A success row
    // with no expected body is not compared, so an unexpected body there goes unnoticed.
    if (!c.body.empty() || c.status >= 400) {
      EXPECT_EQ(r.body, c.body);
    }
    std::string route = std::string(c.method) + " " + c.route;
    if (route == "HEAD /download" && c.status == 204) {
      // "hello world" has 11 bytes. The header gives the size of the whole file here, but the size
      // of the requested part for the GET below, where 0-4 is 5 bytes.
      EXPECT_EQ(r.Header("x-content-length"), "11");
    }
    if (route == "GET /download" && c.status == 200) {
      EXPECT_EQ(r.Header("x-content-length"), "5");
    }
    // POST /folder also answers 201 but is left out, because no task is expected of it. Waiting
    // inside the loop keeps a deletion from still running when the next row or the final disk
    // checks look at the same folders.
    if (c.status == 201 && (route == "DELETE /file" || route == "DELETE /folder" || route == "POST /folder/download")) {
      ASSERT_FALSE(r.Header("X-Task-ID").empty());
      EXPECT_EQ(FollowTask(server, kAPIToken, r.Header("X-Task-ID")).back(), "done");
    }
    if (route == "POST /folder/download") {
      EXPECT_TRUE(r.Header("x-archive-path").starts_with("/home/.system/"));
    }
  }
  EXPECT_FALSE(stdfs::exists(server.Disk() + "/docs"));
  EXPECT_TRUE(stdfs::is_directory(server.Disk() + "/new"));
  EXPECT_FALSE(stdfs::exists(server.Disk() + "/new/b.txt"));
}

TEST_F(StowdFiles, EncryptedGzipChunkDecodesWithIndependentCodec) {
  // The last two bytes are one accented letter in UTF-8, so both sides must derive the key from
  // the same bytes and not from a converted text.
  const std::string password = "correct horse \xc3\xa9";
  Stowd server(cloud.Base(), {}, StowdSetup{.env = {{"DISK_PASSWORD", password}}, .disk = "", .tmpDir = ""});
  std::string text;
  while (text.size() < 300000) text += "line " + std::to_string(text.size()) + " of a text-like file\n";
  WriteFile(server.Disk() + "/t.txt", text);
  const std::string iv = testing_support::RandomBytes(16, 3);
  // Both ends are inclusive, which makes 250,000 bytes. The text has at least 300,000, so the
  // range lies fully inside the file and starts in the middle of a line.
  const uint64_t first = 1000, last = 250999;

  auto r = Call("GET", server.URL("/download"),
                withToken({{"x-file-path", B64("/home/t.txt")},
                           {"X-Initialization-Vector", B64(iv)},
                           {"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)},
                           {"x-accept-encoding", "gzip"}}));
  ASSERT_EQ(r.status, 200);
  // The header must give the number of bytes really sent, after compression, and not the length of
  // the requested range.
  EXPECT_EQ(r.Header("x-content-length"), std::to_string(r.body.size()));
  EXPECT_LT(r.body.size(), last - first) << "the chunk was not compressed";

  testing_support::TempDir dir("chunk");
  WriteFile(dir / "body", r.body);
  std::string hexIV;
  // Writes the high half of the byte first, so 0x3a becomes "3a". The unsigned type keeps bytes
  // from 0x80 up from turning into negative indexes.
  for (unsigned char c : iv) hexIV += "0123456789abcdef"[c >> 4], hexIV += "0123456789abcdef"[c & 15];
  // The slash binds tighter than the plus signs, so the file path is joined before it is added to
  // the command.
  auto decoded = RunShell("python3 " + ReferenceCodecPath() + " decode < " + dir / "body",
                          {{"PASSWORD", password}, {"IV_HEX", hexIV}, {"GZIP", "1"}});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 250,000 bytes. The +
  // 1 is there because the last position is included.
  EXPECT_TRUE(decoded.out == text.substr(first, last - first + 1));
}

TEST_F(StowdFiles, ArchiveOfFolderIsDownloadableByItsClientPath) {
  Stowd server(cloud.Base());
  WriteFile(server.Disk() + "/top/a/b/c.txt", "inside c");
  auto r = Call("POST", server.URL("/folder/download"), withToken({{"x-folder-path", B64("/home/top")}}));
  ASSERT_EQ(r.status, 201);
  auto statuses = FollowTask(server, kAPIToken, r.Header("X-Task-ID"));
  // A small archive may be done before the first look.
  EXPECT_TRUE(statuses == std::vector<std::string>{"done"} ||
              statuses == (std::vector<std::string>{"in-progress", "done"}))
      << ::testing::PrintToString(statuses);

  std::string archivePath = r.Header("x-archive-path");
  ASSERT_TRUE(archivePath.starts_with("/home/.system/") && archivePath.ends_with("/top.zip")) << archivePath;
  std::string zip = downloadAll(server, archivePath);
  std::string local = server.TmpDir() + "/fetched.zip";
  WriteFile(local, zip);
  auto [entries, ok] = zipEntries(local);
  EXPECT_TRUE(ok);
  // Names are relative to the archived folder, so "top/" does not appear. Folders have entries of
  // their own, ending in a slash and listed before their contents.
  EXPECT_EQ(entries, (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt"}));
}

// Names the owner made on the disk never reach a header raw or break an
// archive; names and paths that would do harm are refused with nothing made.
TEST_F(StowdFiles, HostileNamesAndPathsAreHandledSafely) {
  Stowd server(cloud.Base());
  // Sent raw in a header, this name would end the line and start a new header called "Injected",
  // which is what the test looks for in the reply.
  const std::string evil = "evil\r\nInjected: 1";
  WriteFile(server.Disk() + "/" + evil + "/ok.txt", "fine");
  WriteFile(server.Disk() + "/" + evil + "/bad\xff.txt", "not UTF-8");
  // A plain open of a pipe for reading waits for a writer. There is none here, so the download
  // must be refused with 409 and not hang.
  ASSERT_EQ(mkfifo((server.Disk() + "/pipe").c_str(), 0644), 0);

  auto r = Call("POST", server.URL("/folder/download"), withToken({{"x-folder-path", B64("/home/" + evil)}}));
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Injected"), "");
  const std::string archivePath = r.Header("x-archive-path");
  // The carriage return and the line feed are replaced by one underscore each, while the colon and
  // the space stay.
  EXPECT_TRUE(archivePath.starts_with("/home/.system/") && archivePath.ends_with("/evil__Injected: 1.zip"))
      << archivePath;
  EXPECT_EQ(FollowTask(server, kAPIToken, r.Header("X-Task-ID")).back(), "done");
  WriteFile(server.TmpDir() + "/evil.zip", downloadAll(server, archivePath));
  auto [entries, ok] = zipEntries(server.TmpDir() + "/evil.zip");
  EXPECT_TRUE(ok);
  // The name with the byte 0xff is left out, but the task still ends as "done" and the other file
  // is kept. The log line checked next is the only trace of the omission.
  EXPECT_EQ(entries, std::vector<std::string>{"ok.txt"});
  EXPECT_TRUE(server.Proc().WaitForOutput("left out of folder archive: invalid name", 10s));

  auto folder = [](const std::string& clientPath) { return withToken({{"x-folder-path", B64(clientPath)}}); };
  // Grows from 5 bytes in steps of 5 and stops at 4205, just past the limit. Its elements have 4
  // bytes each, so only the total length can be the reason for a refusal. The row with 256 letters
  // is the reverse: 262 bytes in total, but one element too long.
  std::string deep = "/home";
  while (deep.size() <= 4200) deep += "/deep";
  const RouteCase cases[] = {
      {"folder name with a line break", "POST", "/folder", folder("/home/new\r\nInjected: 1"), 400},
      {"path over 4096 bytes", "POST", "/folder", folder(deep), 400},
      {"element over 255 bytes", "POST", "/folder", folder("/home/" + std::string(256, 'n')), 400},
      {"file renamed with a line break", "PATCH", "/file",
       withToken(
           {{"x-file-path", B64("/home/" + evil + "/ok.txt")}, {"x-new-file-path", B64("/home/ok\nInjected: 1")}}),
       400},
      {"download of a pipe", "GET", "/download",
       withToken({{"x-file-path", B64("/home/pipe")}, {"X-Initialization-Vector", B64(kIV)}, {"range", "bytes=0-9"}}),
       409},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, server.URL(c.route), c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
  }
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(server.Disk())) left.push_back(e.path().filename());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // The folder ".system" comes from the archive made above. Any other new name would mean that a
  // refused request had still created something.
  EXPECT_EQ(left, (std::vector<std::string>{".system", evil, "pipe"}));
}

// Terminating the server while an archive is being written lets the archive
// finish before the process ends.
TEST_F(StowdFiles, StopWaitsForRunningArchive) {
  Stowd server(cloud.Base());
  // Incompressible data keeps Deflate busy for a while.
  WriteFile(server.Disk() + "/big/blob.bin", testing_support::RandomBytes(64 << 20, 11));
  WriteFile(server.Disk() + "/big/small.txt", "small");
  auto r = Call("POST", server.URL("/folder/download"), withToken({{"x-folder-path", B64("/home/big")}}));
  ASSERT_EQ(r.status, 201);
  auto first = Call("GET", server.URL("/task/" + r.Header("X-Task-ID")), withToken({}));
  // Proves that the archive is unfinished when the signal is sent. If it were already done, the
  // rest would pass without showing that the server waits.
  ASSERT_EQ(nlohmann::json::parse(first.body, nullptr, false).value("status", ""), "in-progress");

  server.Proc().Signal(SIGTERM);
  // An exit status of 0 means the process ended by itself in an orderly way, not through the
  // signal.
  ASSERT_EQ(server.Proc().Wait(60s), 0);
  auto lines = Lines(server.Proc().Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.back(), nullptr, false).value("msg", ""), "app shutdown is complete");

  std::string archivePath = r.Header("x-archive-path");
  // No server is left to download from, so the archive is read straight from the disk. Cutting off
  // "/home" turns "/home/.system/..." into the path below the disk directory.
  auto [entries, ok] = zipEntries(server.Disk() + archivePath.substr(std::string("/home").size()));
  EXPECT_TRUE(ok);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"blob.bin", "small.txt"}));
}

}  // namespace
