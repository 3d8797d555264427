// Resumable uploads through the real stowd: chunks encoded by an independent
// implementation, joining uploads, and resuming after the server was killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace stowd_blackbox;
namespace stdfs = std::filesystem;

namespace {

// 1 MiB of plain data, the most that sendAll puts into one PATCH.
constexpr size_t kChunk = 1 << 20;

std::string hex(const std::string& bytes) {
  std::string out;
  // High half first, so byte 0x5a gives "5a". The unsigned loop variable keeps bytes above 0x7f
  // from becoming negative indexes.
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// A small upload client for one server. It holds only a reference, so the server must outlive it,
// and a non-empty password has to match the server's DISK_PASSWORD.
struct Uploader {
  const Stowd& server;
  std::string password;  // empty: chunks go plain
  testing_support::TempDir dir{"chunks"};
  // Advances with every send, so successive chunks get different initialization vectors.
  unsigned seed = 1;

  common::Headers headers(common::Headers h) const {
    h.push_back({"X-Box-Api-Token", kAPIToken});
    return h;
  }

  // Declares an upload of size plain bytes and returns its id, the part of Location after the
  // prefix: "/files/abc" gives "abc".
  std::string create(const std::string& clientPath, uint64_t size) {
    auto r = Call(
        "POST", server.URL("/files"),
        headers({{"X-Upload-Length", std::to_string(size)}, {"Upload-Metadata", "filename " + B64(clientPath)}}));
    EXPECT_EQ(r.status, 201);
    std::string location = r.Header("Location");
    EXPECT_TRUE(location.starts_with("/files/")) << location;
    return location.substr(std::string("/files/").size());
  }

  // Encodes the chunk with the Python codec (gzip, then salt + AES-256-CBC)
  // and sends it at offset; the reply.
  common::HttpResponse send(const std::string& id, uint64_t offset, const std::string& plain) {
    std::string iv = testing_support::RandomBytes(16, seed++);
    std::string body = plain;
    if (!password.empty()) {
      WriteFile(dir / "plain", plain);
      // The / operator binds tighter than +, so dir / "plain" is joined into a path before the
      // command is put together. Password and vector travel in the environment, not on the command
      // line.
      auto enc = RunShell("python3 " + ReferenceCodecPath() + " encode < " + dir / "plain" + " > " + dir / "enc",
                          {{"PASSWORD", password}, {"IV_HEX", hex(iv)}, {"GZIP", "1"}});
      EXPECT_EQ(enc.status, 0) << enc.err;
      body = ReadFile(dir / "enc");
    }
    // The offset counts plain bytes even when the body is compressed and encrypted, so it is
    // independent of the body's length. The vector is sent with plain chunks as well.
    common::Headers h = {{"Upload-Offset", std::to_string(offset)}, {"X-Initialization-Vector", B64(iv)}};
    if (!password.empty()) h.push_back({"X-Content-Encoding", "gzip"});
    return Call("PATCH", server.URL("/files/" + id), headers(h), body);
  }

  // Sends data[from, end) in chunks; the offset reached.
  uint64_t sendAll(const std::string& id, const std::string& data, uint64_t from = 0) {
    // substr shortens the last piece: 2097252 bytes go out as 1048576, 1048576 and 100. Nothing is
    // sent when from already equals the size.
    for (uint64_t at = from; at < data.size(); at += kChunk) {
      std::string piece = data.substr(at, kChunk);
      auto r = send(id, at, piece);
      EXPECT_EQ(r.status, 204) << r.body;
      EXPECT_EQ(r.Header("Upload-Offset"), std::to_string(at + piece.size()));
      EXPECT_EQ(r.Header("Tus-Version"), "1.0.0");
      // Later chunks would start at an offset the server has not reached. Returning the failed
      // offset also makes the caller's comparison with the full size fail.
      if (r.status != 204) return at;
    }
    return data.size();
  }

  std::pair<uint64_t, uint64_t> info(const std::string& id) {
    auto r = Call("HEAD", server.URL("/files/" + id), headers({}));
    EXPECT_EQ(r.status, 200);
    // Length first, then offset. The leading "0" turns a missing header into 0 instead of an
    // exception and leaves a decimal value unchanged.
    return {std::stoull("0" + r.Header("Upload-Length")), std::stoull("0" + r.Header("Upload-Offset"))};
  }
};

std::string sha256(const std::string& path) {
  auto r = RunShell("sha256sum " + path);
  EXPECT_EQ(r.status, 0) << r.err;
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept, so files at
  // different paths compare equal.
  return r.out.substr(0, 64);
}

class StowdUploads : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so fault settings and token counts do not carry
  // over. It also outlives the servers declared in the test bodies.
  DevCloud cloud;
};

TEST_F(StowdUploads, EncryptedGzipChunksJoinIntoTheSourceFile) {
  // Contains a two-byte UTF-8 character, so both codecs must derive the key from the same raw
  // bytes.
  const std::string password = "upload p\xc3\xa4ssword";
  Stowd server(cloud.Base(), {}, StowdSetup{.env = {{"DISK_PASSWORD", password}}, .disk = "", .tmpDir = ""});
  std::string source;
  while (source.size() < 2 * kChunk) source += "record " + std::to_string(source.size()) + ", text-like\n";
  // Random bytes hardly compress, so the chunks cover both data that gzip shrinks well and data it
  // cannot shrink.
  source += testing_support::RandomBytes(kChunk + 12345, 9);
  WriteFile(server.TmpDir() + "/source", source);
  const size_t split = 2 * kChunk + 100;  // the first part ends inside a chunk of the source

  Uploader up{server, password};
  std::string first = up.create("/home/parts/one.bin", split);
  std::string second = up.create("/home/parts/two.bin", source.size() - split);
  EXPECT_EQ(up.sendAll(first, source.substr(0, split)), split);
  EXPECT_EQ(up.sendAll(second, source.substr(split)), source.size() - split);
  // Both numbers are in plain bytes: the upload is complete when the offset equals the declared
  // length.
  EXPECT_EQ(up.info(first), std::make_pair(uint64_t(split), uint64_t(split)));

  auto r = Call("POST", server.URL("/files/concatenation"),
                up.headers({{"X-Upload-IDs", first + "," + second}, {"X-Concat-Output", B64("/home/joined/all.bin")}}));
  ASSERT_EQ(r.status, 201);
  // The 201 only hands out a task id; the joined file is checked once the task's last event is
  // "done".
  EXPECT_EQ(FollowTask(server, kAPIToken, r.Header("X-Task-ID")).back(), "done");
  EXPECT_EQ(sha256(server.Disk() + "/joined/all.bin"), sha256(server.TmpDir() + "/source"));
  // A successful join removes its source parts.
  EXPECT_FALSE(stdfs::exists(server.Disk() + "/parts/one.bin"));
}

TEST_F(StowdUploads, NamesThatWouldHarmTheDiskAreRefused) {
  Stowd server(cloud.Base());
  Uploader up{server, ""};
  auto create = [&](const std::string& clientPath) {
    return Call("POST", server.URL("/files"),
                up.headers({{"X-Upload-Length", "3"}, {"Upload-Metadata", "filename " + B64(clientPath)}}));
  };
  // On an empty disk: the disk directory itself must never become a file.
  for (const char* root : {"/home", "/home/", "/home/x/.."}) {
    // The last form climbs back to the root through "..", so the check has to work on the resolved
    // path.
    EXPECT_EQ(create(root).status, 403) << root;
  }
  // Names with control characters would come back raw in header values.
  for (const std::string& name : {"/home/a\r\nInjected: 1"s, "/home/nul\0.txt"s, "/home/tab\t.txt"s}) {
    // The s suffix keeps the embedded zero byte; as a plain C string the second name would end at
    // "/home/nul". Base64 carries these bytes through the request header.
    EXPECT_EQ(create(name).status, 400) << name;
  }
  EXPECT_TRUE(stdfs::is_directory(server.Disk()));
  // Has to come before the valid uploads below, which put files on the disk.
  EXPECT_TRUE(stdfs::is_empty(server.Disk()));

  // Joining into the file of one of the sources keeps the joined result.
  std::string one = up.create("/home/c/one.txt", 3), two = up.create("/home/c/two.txt", 3);
  ASSERT_EQ(up.send(one, 0, "abc").status, 204);
  ASSERT_EQ(up.send(two, 0, "def").status, 204);
  auto concat = [&](const std::string& output) {
    return Call("POST", server.URL("/files/concatenation"),
                up.headers({{"X-Upload-IDs", one + "," + two}, {"X-Concat-Output", B64(output)}}));
  };
  // Refused joins must leave both sources intact, since the valid join below uses the same two
  // ids.
  EXPECT_EQ(concat("/home").status, 403);
  EXPECT_EQ(concat("/home/c/x\ny").status, 400);
  auto r = concat("/home/c/one.txt");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(FollowTask(server, kAPIToken, r.Header("X-Task-ID")).back(), "done");
  // The ids were listed as one, then two, and the contents follow that order. one.txt is both
  // source and output, so it must survive the clean-up that removes two.txt.
  EXPECT_EQ(ReadFile(server.Disk() + "/c/one.txt"), "abcdef");
  EXPECT_FALSE(stdfs::exists(server.Disk() + "/c/two.txt"));
}

// Sends the head of a PATCH and part of its body, then leaves the request
// hanging; the socket is returned for the caller to close.
int startHangingPatch(const Stowd& server, const std::string& id, uint64_t offset, const std::string& partialBody,
                      size_t declaredLength) {
  // A raw socket is used because Call sends a whole request and waits for the reply. For the
  // request to hang, partialBody must be shorter than declaredLength, so the server goes on
  // waiting for the rest.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "PATCH /files/" + id + " HTTP/1.1\r\nHost: x\r\nX-Box-Api-Token: " + kAPIToken +
                     "\r\nUpload-Offset: " + std::to_string(offset) +
                     "\r\nX-Initialization-Vector: " + B64(std::string(16, 'v')) +
                     "\r\nContent-Length: " + std::to_string(declaredLength) + "\r\n\r\n";
  std::string msg = head + partialBody;
  EXPECT_EQ(write(fd, msg.data(), msg.size()), ssize_t(msg.size()));
  return fd;
}

TEST_F(StowdUploads, ResumesAfterTheServerWasKilled) {
  // Owned by the test and not by a server, so the second server finds the files and upload records
  // the first one left.
  const testing_support::TempDir disk("disk"), tmp("stowd-tmp");
  const StowdSetup setup{.env = {}, .disk = disk.path(), .tmpDir = tmp.path()};
  const std::string source = testing_support::RandomBytes(3 * kChunk + 777, 5);
  std::string id;
  {
    Stowd server(cloud.Base(), {}, setup);
    Uploader up{server, ""};
    id = up.create("/home/in/big.bin", source.size());
    ASSERT_EQ(up.send(id, 0, source.substr(0, kChunk)).status, 204);
    // Kill the server while the next chunk is on its way.
    int fd = startHangingPatch(server, id, kChunk, source.substr(kChunk, kChunk / 2), kChunk);
    // SIGKILL cannot be caught, so the server gets no chance to tidy up the half-received chunk.
    server.Proc().Signal(SIGKILL);
    EXPECT_TRUE(server.Proc().Wait(10s).has_value());
    // Closed only after the process has gone; closing earlier could let the server see a client
    // disconnect and roll the chunk back itself.
    close(fd);
  }
  // Whatever the metadata store holds is a whole record.
  for (const auto& entry : stdfs::directory_iterator(tmp.path())) {
    if (entry.is_directory()) continue;  // the thumbnail cache's folder
    // A half-written record would parse to a discarded value and fail the object check.
    auto j = nlohmann::json::parse(ReadFile(entry.path()), nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("filename") && j.contains("size")) << entry.path();
  }
  {
    Stowd server(cloud.Base(), {}, setup);
    Uploader up{server, ""};
    auto [length, offset] = up.info(id);
    EXPECT_EQ(length, source.size());
    EXPECT_EQ(offset, stdfs::file_size(disk / "in/big.bin"));
    // Only the first chunk was completed. Had the half chunk been kept, the offset would be
    // 1572864, which leaves a remainder of 524288.
    EXPECT_EQ(offset % kChunk, 0u) << "a partial chunk body was appended";
    EXPECT_EQ(up.sendAll(id, source, offset), source.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(disk / "in/big.bin") == source);
  }
}

TEST_F(StowdUploads, AChunkCutShortIsRolledBack) {
  const testing_support::TempDir disk("disk"), tmp("stowd-tmp");
  Stowd server(cloud.Base(), {}, {.env = {}, .disk = disk.path(), .tmpDir = tmp.path()});
  Uploader up{server, ""};
  const std::string source = testing_support::RandomBytes(2 * kChunk + 5, 9);
  std::string id = up.create("/home/cut.bin", source.size());
  ASSERT_EQ(up.send(id, 0, source.substr(0, kChunk)).status, 204);
  // Polls for up to 10 seconds, because the server notices socket data and disconnects in its own
  // time.
  auto offsetBecomes = [&](uint64_t want) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (up.info(id).second == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // A plain chunk goes to the file as it arrives...
  int fd = startHangingPatch(server, id, kChunk, source.substr(kChunk, kChunk / 2), kChunk);
  // Waiting for the half chunk to show up matters: without it the later check for kChunk could
  // pass before any of those bytes had arrived.
  EXPECT_TRUE(offsetBecomes(kChunk + kChunk / 2));
  // ...and leaves it when the client goes before the end.
  close(fd);
  EXPECT_TRUE(offsetBecomes(kChunk));
  // The file itself must have been cut back, not just the reported offset.
  EXPECT_EQ(stdfs::file_size(disk / "cut.bin"), kChunk);
  // Sends the remaining 1048581 bytes as one full chunk and one of 5 bytes, which shows that the
  // upload is still usable after the rollback.
  EXPECT_EQ(up.sendAll(id, source, kChunk), source.size());
  EXPECT_TRUE(ReadFile(disk / "cut.bin") == source);
  for (const auto& entry : stdfs::directory_iterator(tmp.path())) {
    if (entry.is_directory()) continue;  // the thumbnail cache's folder
    // The upload's own record is the one file expected here.
    EXPECT_EQ(entry.path().filename(), id + ".json") << "left in the metadata store";
  }
}

}  // namespace
