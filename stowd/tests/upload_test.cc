/*
 * Tests resumable uploads at two levels: the upload service called directly, and the same service
 * behind a live HTTP server. Start records the target and declared size as JSON metadata under a
 * new id; a chunk is then decrypted, decompressed and appended at the offset the client names, and
 * ConcatUploads joins finished uploads in a task. UploadFixture owns the temporary disks,
 * mappings, log and task recorder that the tests inspect, and UploadServer wraps it with the
 * routes. Real files are compared after a step, since the outcome of a chunk includes what it
 * leaves on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/uuid.h"
#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/transport/web/file_upload_handler.h"
#include "stowd/tests/files_support.h"
#include "tests/support/files.h"
#include "tests/support/reference_codec.h"
#include "stowd/tests/web_support.h"

using stowd::file::ChunkRequest;
using stowd::testing::B64;
using stowd::testing::ReadFile;
using stowd::testing::WriteFile;
namespace errs = stowd::errs;

namespace {

// Sixteen characters, shared by Encode and chunk so that encryption and request agree. Over HTTP
// the same bytes travel as Base64.
const std::string kIV = "0011223344556677";

// Runs work at once on the caller's thread and keeps its outcome.
struct SyncTasks : stowd::tasks::AsyncTask {
  // One entry for each Do call, in order. An Error that converts to false means success.
  std::vector<common::Error> outcomes;
  std::string Do(std::function<common::Error()> work) override {
    outcomes.push_back(work());
    return common::NewUUID();
  }
};

// Holds the first decryption until released, so that a chunk request can be
// kept running while another arrives.
struct GateCipher : stowd::file::UploadCipher {
  stowd::cipher::Service inner;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool entered = false, open = false;
  common::Result<std::string> Decrypt(stowd::file::models::DecryptParams p) const override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test take it to set open. Once open is true,
    // later calls pass straight through.
    cv.wait(lk, [&] { return open; });
    return inner.Decrypt(std::move(p));
  }
};

// /home on a disk with a password, /plain on one without, /orphan on a disk
// without an entry in the password mapping.
struct UploadFixture {
  // Declared first: the folder names and mappings below are built from it, and members are
  // destroyed in reverse, so the folder goes last.
  stowd::testing::TempDir dir;
  std::string box = dir / "box", plain = dir / "plain", orphan = dir / "orphan", meta = dir / "meta";
  std::shared_ptr<const stowd::path::Path> paths = std::make_shared<const stowd::path::Path>(
      *stowd::path::New({{"/home", box}, {"/plain", plain}, {"/orphan", orphan}}));
  // Keyed by disk folder, not by alias. Leaving orphan out lets an upload start there and fail at
  // its first chunk.
  std::shared_ptr<const stowd::password::Service> passwords = std::make_shared<const stowd::password::Service>(
      *stowd::password::New({{box, "pw"}, {plain, ""}}));
  stowd::fs::File file;
  stowd::cipher::Service cipher;
  stowd::compressor::Service compressor;
  std::shared_ptr<SyncTasks> tasks = std::make_shared<SyncTasks>();
  stowd::testing::CapturedLog log{stowd::testing::CapturedLog::Format::Json};

  // The default limit is 1 << 20, or 1048576 bytes. A null cipher selects the real one; GateCipher
  // is passed when a test must hold a decryption. Services made from one fixture share its
  // metadata folder, mappings and log.
  stowd::file::UploadService Service(uint64_t maxSize = 1 << 20,
                                     std::shared_ptr<const stowd::file::UploadCipher> c = nullptr) {
    if (!c) c = std::make_shared<stowd::cipher::Service>();
    return stowd::file::UploadService({
        .uploadFS = std::make_shared<stowd::fs::File>(),
        .cipher = c,
        .compressor = std::make_shared<stowd::compressor::Service>(),
        .tmpStorage = stowd::fs::TMPStorage<stowd::file::models::UploadMeta>(meta),
        .path = paths,
        .passwordService = passwords,
        .asyncTask = tasks,
        .maxSize = maxSize,
        .logger = log.Logger(),
    });
  }

  // A chunk as a client makes it: compressed (or not), then encrypted.
  std::string Encode(const std::string& data, const std::string& type, const std::string& pw) const {
    stowd::fs::StringReader r(data);
    // Compression comes first, so the service has to undo the two in the opposite order. The
    // reader is borrowed by pointer and must outlive Compress.
    return *cipher.Encrypt({kIV, *compressor.Compress({type, &r}), pw});
  }
};

ChunkRequest chunk(const std::string& id, std::string bytes, const std::string& type, std::optional<uint64_t> offset) {
  return ChunkRequest{id, std::move(bytes), type, kIV, offset};
}

}  // namespace

TEST(UploadService, StartInfoDelete) {
  UploadFixture f;
  auto s = f.Service(1000);
  EXPECT_TRUE(s.Start("/home/a.bin", 1000));
  EXPECT_TRUE(common::Is(s.Start("/home/a.bin", 1001).error(), errs::ErrEntityTooLarge));
  EXPECT_TRUE(common::Is(s.Start("/nowhere/a.bin", 10).error(), errs::ErrBadRequest));
  EXPECT_EQ(f.log.Count({"\"WARN\"", "correct path error"}), 1);

  // An existing file is gone as soon as its upload starts.
  WriteFile(f.box + "/old.txt", "old content");
  auto id = s.Start("/home/old.txt", 20);
  ASSERT_TRUE(id);
  EXPECT_FALSE(std::filesystem::exists(f.box + "/old.txt"));
  auto info = s.UploadInfo(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 20u);
  EXPECT_EQ(info->CurrentSize, 0u);
  // Only the disk path and the declared size are stored; the received size is not part of the
  // record.
  EXPECT_EQ(ReadFile(f.meta + "/" + *id + ".json"), "{\"filename\":\"" + f.box + "/old.txt\",\"size\":20}");

  EXPECT_TRUE(common::Is(s.UploadInfo("abc").error(), errs::ErrBadRequest));
  EXPECT_TRUE(common::Is(s.UploadInfo(common::NewUUID()).error(), errs::ErrNotFound));
  // Only the form Start returned finds the upload.
  std::string upper = *id;
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_TRUE(common::Is(s.UploadInfo(upper).error(), errs::ErrNotFound));
  // The name is a well-formed id, so the lookup gets as far as parsing and fails there, unlike
  // "abc" above.
  std::string broken = common::NewUUID();
  WriteFile(f.meta + "/" + broken + ".json", "{not json");
  EXPECT_TRUE(common::Is(s.UploadInfo(broken).error(), errs::ErrInternal));
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to load upload meta"}), 1);

  // Delete removes the file (complete or not) and the metadata.
  ASSERT_TRUE(s.UploadFileChunk(chunk(*id, f.Encode("12345678901234567890", "", "pw"), "", 0)));
  EXPECT_EQ(ReadFile(f.box + "/old.txt"), "12345678901234567890");
  // Delete returns an Error, so false means it worked. The second call below finds no metadata and
  // must say so.
  EXPECT_FALSE(s.Delete(*id));
  EXPECT_FALSE(std::filesystem::exists(f.box + "/old.txt"));
  EXPECT_TRUE(common::Is(s.UploadInfo(*id).error(), errs::ErrNotFound));
  EXPECT_TRUE(common::Is(s.Delete(*id), errs::ErrNotFound));
}

// One upload of 3000 bytes is carried through most steps, which depend on their order: 1000 bytes
// accepted, a run of refused chunks that must change nothing, 1000 more from a damaged chunk, then
// the last 1000.
TEST(UploadService, ChunkOutcomes) {
  UploadFixture f;
  auto s = f.Service();
  std::string data = testing_support::RandomBytes(3000);
  auto id = *s.Start("/home/d/e/f.bin", data.size());
  std::string target = f.box + "/d/e/f.bin";

  // Appended in order; the target and its folders appear with the first chunk.
  EXPECT_EQ(*s.UploadFileChunk(chunk(id, f.Encode(data.substr(0, 1000), "gzip", "pw"), "gzip", 0)), 1000u);
  // The same chunk again, or one for another offset, is refused and not written.
  EXPECT_TRUE(common::Is(s.UploadFileChunk(chunk(id, f.Encode(data.substr(0, 1000), "gzip", "pw"), "gzip", 0)).error(),
                         errs::ErrConflict));
  EXPECT_TRUE(common::Is(s.UploadFileChunk(chunk(id, f.Encode(data.substr(0, 1000), "", "pw"), "", 2000)).error(),
                         errs::ErrConflict));
  // Both refusals above left the file alone: the first offset was behind the current 1000 and the
  // second ahead of it.
  EXPECT_EQ(ReadFile(target).size(), 1000u);

  // CBC carries no integrity check: a wrong key yields valid padding about
  // once in 256 salts, and such a chunk would be appended. One that fails is
  // picked, so that the case does not flake.
  std::string wrongPassword;
  // Encrypts anew on each pass with a fresh salt, and stops at a result that the right password
  // fails to decrypt.
  do {
    wrongPassword = f.Encode(data.substr(1000, 500), "", "other");
  } while (f.cipher.Decrypt({kIV, wrongPassword, "pw"}));
  struct Case {
    std::string name, bytes, type, iv;
    const common::Error* kind;
    std::string log;
  } cases[] = {
      {"empty chunk", "", "", kIV, &errs::ErrBadRequest, ""},
      {"empty IV", f.Encode("x", "", "pw"), "", "", &errs::ErrBadRequest, ""},
      {"wrong password", wrongPassword, "", kIV, &errs::ErrInternal, "failed to decrypt upload chunk"},
      // A wrong IV garbles only the first block, so only a one-block chunk shows it.
      {"wrong IV", f.Encode(data.substr(1000, 10), "", "pw"), "", "001122334455667z", &errs::ErrInternal,
       "failed to decrypt upload chunk"},
      {"no gzip stream", f.Encode(data.substr(1000, 500), "", "pw"), "gzip", kIV, &errs::ErrInternal,
       "failed to decompress upload chunk"},
      {"plain past the declared size", f.Encode(data.substr(1000) + "x", "", "pw"), "", kIV, &errs::ErrEntityTooLarge,
       ""},
      {"gzip past the declared size", f.Encode(data.substr(1000) + std::string(100000, 'z'), "gzip", "pw"), "gzip", kIV,
       &errs::ErrEntityTooLarge, ""},
  };
  // The offset 1000 is right for each row, so the refusal comes from the chunk itself. 2000 bytes
  // remain: the plain overshoot decodes to 2001 and the gzip one to 102000, and nothing of either
  // may stay in the file.
  for (const auto& c : cases) {
    auto r = s.UploadFileChunk(ChunkRequest{id, c.bytes, c.type, c.iv, 1000});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(common::Is(r.error(), *c.kind)) << c.name << ": " << r.error().Message();
    if (!c.log.empty()) {
      EXPECT_GE(f.log.Count({"\"ERROR\"", c.log, "\"err\""}), 1) << c.name;
    }
    EXPECT_TRUE(ReadFile(target) == data.substr(0, 1000)) << c.name;
  }

  // A damaged gzip trailer: the bytes before the damage stay.
  std::string damaged;
  {
    std::string part = data.substr(1000, 1000);
    stowd::fs::StringReader r(part);
    damaged = *f.compressor.Compress({"gzip", &r});
    // A gzip stream ends with a four-byte CRC-32 and a four-byte length. Six from the end lies
    // inside the CRC, so the data still unpacks in full and only the closing check fails.
    damaged[damaged.size() - 6] ^= 1;
  }
  auto r = s.UploadFileChunk(chunk(id, *f.cipher.Encrypt({kIV, damaged, "pw"}), "gzip", 1000));
  EXPECT_TRUE(common::Is(r.error(), errs::ErrInternal));
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to append to file", "gzip: invalid checksum"}), 1);
  // The 1000 bytes that came out before the check count as received, so a client would go on from
  // 2000.
  EXPECT_EQ(s.UploadInfo(id)->CurrentSize, 2000u);
  EXPECT_TRUE(ReadFile(target) == data.substr(0, 2000));

  // The last chunk completes the upload; later chunks are dropped unread.
  EXPECT_EQ(*s.UploadFileChunk(chunk(id, f.Encode(data.substr(2000), "x-gzip", "pw"), "x-gzip", 2000)), 3000u);
  EXPECT_EQ(*s.UploadFileChunk(chunk(id, "garbage", "gzip", 0)), 3000u);
  EXPECT_TRUE(ReadFile(target) == data);

  // An overshooting first chunk leaves no file behind.
  auto id2 = *s.Start("/home/small.bin", 10);
  auto big = s.UploadFileChunk(chunk(id2, f.Encode(std::string(5000, 'a'), "gzip", "pw"), "gzip", 0));
  EXPECT_TRUE(common::Is(big.error(), errs::ErrEntityTooLarge));
  // The upload had no file before this chunk, so taking the chunk back means having no file at
  // all, not one cut to zero bytes.
  EXPECT_FALSE(std::filesystem::exists(f.box + "/small.bin"));

  // A disk without an entry in the password mapping.
  auto id3 = *s.Start("/orphan/x.bin", 10);
  // Start needs just the path mapping, so the missing password is noticed when the first chunk
  // arrives.
  EXPECT_TRUE(common::Is(s.UploadFileChunk(chunk(id3, "abc", "", 0)).error(), errs::ErrInternal));
  EXPECT_EQ(f.log.Count({"failed to find password for disk", "\"filename\":\"" + f.orphan + "/x.bin\""}), 1);
}

// A body handed over as it arrives; fails after failAfter bytes.
struct ArrivingBody : stowd::fs::Reader {
  ArrivingBody(std::string d, size_t f) : data(std::move(d)), failAfter(f) {}
  std::string data;
  size_t failAfter, at = 0;
  common::Result<size_t> Read(char* buf, size_t n) override {
    if (at >= failAfter) return common::Fail(common::Error::New("connection closed"));
    // Hands out at most 7 bytes a call. With failAfter 100 that is fourteen reads of 7, one of 2,
    // and then the error. At the end of the data n becomes 0, which tells the reader that the body
    // is complete.
    n = std::min({n, size_t(7), data.size() - at, failAfter - at});
    std::memcpy(buf, data.data() + at, n);
    at += n;
    return n;
  }
};

TEST(UploadService, ChunksReadAsTheyArrive) {
  UploadFixture f;
  auto s = f.Service();
  const std::string data = testing_support::RandomBytes(1000, 3);
  auto send = [&](const std::string& id, std::string bytes, uint64_t offset, size_t failAfter = SIZE_MAX) {
    ArrivingBody body(std::move(bytes), failAfter);
    auto req = chunk(id, "", "", offset);
    req.Body = &body;
    // The full length is announced even when the body will break off, as with a connection that
    // drops midway.
    req.BodySize = body.data.size();
    return s.UploadFileChunk(std::move(req));
  };
  const std::string id = *s.Start("/plain/a.bin", data.size()), target = f.plain + "/a.bin";
  EXPECT_EQ(*send(id, data.substr(0, 600), 0), 600u);
  // Past the declared size, or cut short: the file keeps what it had.
  EXPECT_TRUE(common::Is(send(id, data.substr(600) + "x", 600).error(), errs::ErrEntityTooLarge));
  // 100 of the 400 bytes arrive and may already be in the file when the error comes; the upload
  // must return to 600 so that the retry below fits.
  EXPECT_TRUE(common::Is(send(id, data.substr(600), 600, 100).error(), errs::ErrInternal));
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to append to file", "connection closed"}), 1);
  EXPECT_TRUE(ReadFile(target) == data.substr(0, 600));
  EXPECT_EQ(*send(id, data.substr(600), 600), 1000u);
  EXPECT_TRUE(ReadFile(target) == data);
  // With a disk password the chunk is decoded once it is all here; one cut
  // short is a broken body, not a bad chunk, and writes nothing.
  const std::string encrypted = *s.Start("/home/b.bin", data.size());
  EXPECT_TRUE(common::Is(send(encrypted, f.Encode(data, "", "pw"), 0, 500).error(), errs::ErrInternal));
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to read upload chunk", "connection closed"}), 1);
  EXPECT_FALSE(std::filesystem::exists(f.box + "/b.bin"));
  // The same offset 0 works again, since the broken attempt left neither a file nor upload
  // progress behind.
  EXPECT_EQ(*send(encrypted, f.Encode(data, "", "pw"), 0), 1000u);
  EXPECT_TRUE(ReadFile(f.box + "/b.bin") == data);
  // Two uploads, two metadata files. Chunk records live in the same folder, named after the id
  // with .chunk.json, so a leftover would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.meta), {}), 2) << "a chunk record was left";

  // Records of chunks under way when the process ended: their files are cut
  // back, a file the chunk made is removed.
  WriteFile(f.meta + "/" + id + ".chunk.json", R"({"filename":")" + target + R"(","size":600})");
  WriteFile(f.meta + "/" + encrypted + ".chunk.json", R"({"filename":")" + f.box + R"(/b.bin","size":0})");
  // Both targets hold the full 1000 bytes here. The recorded size is the length before the chunk:
  // 600 cuts the first file back, and 0 means the chunk created the second, which is deleted. The
  // two records go as well.
  s.RollBackUnfinishedChunks();
  EXPECT_TRUE(ReadFile(target) == data.substr(0, 600));
  EXPECT_FALSE(std::filesystem::exists(f.box + "/b.bin"));
  EXPECT_EQ(f.log.Count({"\"WARN\"", "rolled back unfinished upload chunk"}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.meta), {}), 2);
}

TEST(UploadService, Concatenation) {
  UploadFixture f;
  auto s = f.Service();
  std::vector<std::string> parts = {"first part|", "second part|", "third"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < parts.size(); ++i) {
    ids.push_back(*s.Start("/plain/part" + std::to_string(i), parts[i].size()));
    ASSERT_TRUE(s.UploadFileChunk(chunk(ids.back(), parts[i], "", 0)));
  }
  // One unknown id among several: nothing starts.
  auto bad = s.ConcatUploads("/plain/all", {ids[0], common::NewUUID(), ids[2]});
  EXPECT_TRUE(common::Is(bad.error(), errs::ErrNotFound));
  EXPECT_TRUE(common::Is(s.ConcatUploads("/plain/all", {ids[0], "nope"}).error(), errs::ErrBadRequest));
  EXPECT_TRUE(common::Is(s.ConcatUploads("", ids).error(), errs::ErrBadRequest));
  EXPECT_TRUE(f.tasks->outcomes.empty());

  // The result must follow the order of this list, not the order in which the uploads were
  // created.
  ASSERT_TRUE(s.ConcatUploads("/plain/out/all", {ids[2], ids[0], ids[1]}));
  ASSERT_EQ(f.tasks->outcomes.size(), 1u);
  EXPECT_FALSE(f.tasks->outcomes[0]);
  EXPECT_EQ(ReadFile(f.plain + "/out/all"), "third" + parts[0] + parts[1]);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_FALSE(std::filesystem::exists(f.plain + "/part" + std::to_string(i)));
    EXPECT_TRUE(std::filesystem::exists(f.meta + "/" + ids[i] + ".json"));  // metadata stays
  }
  // The sources are gone now: joining them again fails in the task.
  ASSERT_TRUE(s.ConcatUploads("/plain/again", ids));
  // The request itself is accepted because the metadata still exists; the failure appears in the
  // task's outcome.
  EXPECT_TRUE(f.tasks->outcomes.back());
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to concat uploads"}), 1);
}

// Neither an upload nor a concatenation may take the place of a disk's
// system folder; below it, or deeper in the disk, the name is ordinary.
TEST(UploadService, TheSystemFolderIsNoTarget) {
  UploadFixture f;
  auto s = f.Service();
  // A complete and valid source, so a refusal below can be due to the target alone.
  auto part = *s.Start("/plain/part", 4);
  ASSERT_TRUE(s.UploadFileChunk(chunk(part, "abcd", "", 0)));
  // The third target cleans to /plain/.system, so the check has to look at the corrected path and
  // not at the text sent.
  for (const char* target : {"/plain/.system", "/plain/.system/", "/plain/x/../.system", "/home/.system"}) {
    auto started = s.Start(target, 4);
    ASSERT_FALSE(started) << target;
    EXPECT_TRUE(common::Is(started.error(), errs::ErrForbidden)) << target;
    auto joined = s.ConcatUploads(target, {part});
    ASSERT_FALSE(joined) << target;
    EXPECT_TRUE(common::Is(joined.error(), errs::ErrForbidden)) << target;
  }
  EXPECT_TRUE(f.tasks->outcomes.empty());
  EXPECT_FALSE(std::filesystem::exists(f.plain + "/.system"));

  EXPECT_TRUE(s.Start("/plain/.system/inside", 4));
  // Here .system lies one level below the top of the disk, so an ordinary file of that name is
  // made.
  ASSERT_TRUE(s.ConcatUploads("/plain/x/.system", {part}));
  EXPECT_FALSE(f.tasks->outcomes.back());
  EXPECT_EQ(ReadFile(f.plain + "/x/.system"), "abcd");
}

// A process killed while it saved a record leaves "<key>.json.tmp-<uuid>"
// behind; the next start removes those of upload records and nothing else
// (the folder may be the system's shared temporary folder).
TEST(UploadService, StartRemovesHalfWrittenRecords) {
  UploadFixture f;
  auto s = f.Service();
  auto id = *s.Start("/plain/a", 10);
  const std::string other = common::NewUUID();
  // Three forms to remove: a chunk record, the metadata of a known upload, and that of an id with
  // no whole record.
  const std::vector<std::string> leftovers = {id + ".chunk.json.tmp-" + common::NewUUID(),
                                              id + ".json.tmp-" + common::NewUUID(),
                                              other + ".json.tmp-" + common::NewUUID()};
  // Close to the pattern but to be kept: a key that is not a UUID, a suffix that is not one,
  // another extension, and an unrelated name.
  const std::vector<std::string> foreign = {"notes.json.tmp-" + common::NewUUID(), id + ".json.tmp-x",
                                            id + ".txt.tmp-" + common::NewUUID(), "something-else"};
  for (const auto& n : leftovers) WriteFile(f.meta + "/" + n, "{\"filename\":");
  for (const auto& n : foreign) WriteFile(f.meta + "/" + n, "x");

  s.RollBackUnfinishedChunks();
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.meta)) left.insert(e.path().filename());
  std::set<std::string> want(foreign.begin(), foreign.end());
  want.insert(id + ".json");
  EXPECT_EQ(left, want);
  EXPECT_EQ(s.UploadInfo(id)->Size, 10u);  // the whole record stands
}

namespace {

struct UploadServer {
  // Declared before the server, so it is destroyed after it and the folders outlast the running
  // routes.
  UploadFixture f;
  stowd::testing::LiveServer s;
  static constexpr uint64_t kMaxChunk = 64 << 10;

  // The routes are registered before Start opens the server. The upload limit of 1 << 30, or
  // 1073741824 bytes, goes to the service and to the handler; the chunk limit of 65536 goes to the
  // handler and the server.
  explicit UploadServer(std::shared_ptr<const stowd::file::UploadCipher> c = nullptr) {
    stowd::web::initFileUploadHandler(
        s.router, std::make_shared<const stowd::file::UploadService>(f.Service(uint64_t(1) << 30, std::move(c))),
        uint64_t(1) << 30, kMaxChunk);
    s.Start({.bodyLimit = kMaxChunk});
  }

  std::string Create(const std::string& clientPath, uint64_t size) {
    auto r = s.Call("POST", "/files",
                    {{"X-Upload-Length", std::to_string(size)}, {"Upload-Metadata", "filename " + B64(clientPath)}});
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(r.body.empty());
    std::string loc = r.Header("Location");
    EXPECT_TRUE(loc.starts_with("/files/"));
    return loc.substr(7);
  }

  // offset counts decoded bytes already stored. An empty type still sends X-Content-Encoding, with
  // an empty value.
  common::HttpResponse Patch(const std::string& id, uint64_t offset, std::string body, const std::string& type = "",
                             const std::string& iv = kIV) {
    return s.Call(
        "PATCH", "/files/" + id,
        {{"X-Initialization-Vector", B64(iv)}, {"Upload-Offset", std::to_string(offset)}, {"X-Content-Encoding", type}},
        std::move(body));
  }
};

}  // namespace

// A file sent as encrypted gzip chunks made by an independent client, split
// over two uploads that are then joined.
TEST(UploadHandler, RoundTripWithIndependentClient) {
  UploadServer u;
  std::string data = testing_support::RandomBytes(150000, 9);
  for (size_t i = 0; i < data.size(); i += 7) data[i] = 'a';  // compressible in part
  std::vector<std::string> plains = {data.substr(0, 50000), data.substr(50000, 40000), data.substr(90000, 40000),
                                     data.substr(130000)};
  auto encoded = testing_support::RunReferenceCodec("encode", {.password = "pw", .iv = kIV, .gzipMembers = 2}, plains);
  ASSERT_TRUE(encoded);
  const std::vector<std::string>& chunks = *encoded;

  // The sizes match the split above: 50000 + 40000 for a, 40000 + 20000 for b.
  std::string a = u.Create("/home/a.part", 90000), b = u.Create("/home/b.part", 60000);
  struct Step {
    std::string id;
    uint64_t offset;
    size_t chunk;
    // Offset expected in the reply. It counts decoded bytes, so it follows the plain sizes and not
    // the length of what was sent.
    uint64_t after;
  } steps[] = {{a, 0, 0, 50000}, {a, 50000, 1, 90000}, {b, 0, 2, 40000}, {b, 40000, 3, 60000}};
  for (const auto& st : steps) {
    auto r = u.Patch(st.id, st.offset, chunks[st.chunk], "gzip");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.Header("Upload-Offset"), std::to_string(st.after));
    EXPECT_EQ(r.Header("Tus-Version"), "1.0.0");
  }
  auto head = u.s.Call("HEAD", "/files/" + b);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Upload-Length"), "60000");
  EXPECT_EQ(head.Header("Upload-Offset"), "60000");

  // SyncTasks runs the join inside the request, so the joined file is complete when the reply
  // arrives and no polling on the task id is needed.
  auto joined = u.s.Call("POST", "/files/concatenation",
                         {{"X-Upload-IDs", a + "," + b}, {"X-Concat-Output", B64("/home/whole.bin")}});
  EXPECT_EQ(joined.status, 201);
  EXPECT_TRUE(common::IsUUID(joined.Header("X-Task-ID")));
  std::string whole = ReadFile(u.f.box + "/whole.bin");
  EXPECT_EQ(whole.size(), data.size());
  EXPECT_TRUE(whole == data);
  EXPECT_FALSE(std::filesystem::exists(u.f.box + "/a.part"));
}

TEST(UploadHandler, RepliesAndFailureRows) {
  UploadServer u;
  // The PATCH rows on this id are refused, so it stays at 0 bytes and the row with offset 7 is a
  // conflict.
  std::string id = u.Create("/plain/x.bin", 100);
  struct Case {
    std::string method, path;
    common::Headers headers;
    std::string body;
    long status;
    // Compared in full. Where text is expected it names the header at fault; the other rows want
    // an empty body.
    std::string replyBody;
  } cases[] = {
      {"POST",
       "/files",
       {{"Upload-Length", "5"}, {"Upload-Metadata", "filename " + B64("/plain/y")}},
       "",
       400,
       "Invalid X-Upload-Length header"},
      {"POST",
       "/files",
       {{"X-Upload-Length", "-5"}, {"Upload-Metadata", "filename " + B64("/plain/y")}},
       "",
       400,
       "Invalid X-Upload-Length header"},
      {"POST", "/files", {{"X-Upload-Length", "5"}}, "", 400, "Invalid Upload-Metadata header"},
      {"POST",
       "/files",
       {{"X-Upload-Length", "5"}, {"Upload-Metadata", "name abc,filename " + B64("/plain/y")}},
       "",
       201,
       ""},
      {"POST",
       "/files",
       {{"X-Upload-Length", "5"}, {"Upload-Metadata", "flag,filename " + B64("/plain/y")}},
       "",
       400,
       "Failed to find valid filename in metadata header"},
      {"POST",
       "/files",
       {{"X-Upload-Length", "5"}, {"Upload-Metadata", "filename %%%"}},
       "",
       400,
       "Failed to find valid filename in metadata header"},
      {"POST", "/files", {{"X-Upload-Length", "5"}, {"Upload-Metadata", "filename " + B64("elsewhere")}}, "", 400, ""},
      {"POST",
       "/files",
       {{"X-Upload-Length", "1073741825"}, {"Upload-Metadata", "filename " + B64("/plain/y")}},
       "",
       413,
       ""},
      {"PATCH", "/files/" + id, {{"Upload-Offset", "0"}}, "abc", 400, "Invalid X-Initialization-Vector header"},
      {"PATCH",
       "/files/" + id,
       {{"X-Initialization-Vector", B64("short")}, {"Upload-Offset", "0"}},
       "abc",
       400,
       "Invalid X-Initialization-Vector header"},
      {"PATCH", "/files/" + id, {{"X-Initialization-Vector", B64(kIV)}}, "abc", 400, "Invalid Upload-Offset header"},
      {"PATCH",
       "/files/" + id,
       {{"X-Initialization-Vector", B64(kIV)}, {"Upload-Offset", "x"}},
       "abc",
       400,
       "Invalid Upload-Offset header"},
      {"PATCH", "/files/abc", {{"X-Initialization-Vector", B64(kIV)}, {"Upload-Offset", "0"}}, "abc", 400, ""},
      {"PATCH",
       "/files/" + common::NewUUID(),
       {{"X-Initialization-Vector", B64(kIV)}, {"Upload-Offset", "0"}},
       "abc",
       404,
       ""},
      {"PATCH", "/files/" + id, {{"X-Initialization-Vector", B64(kIV)}, {"Upload-Offset", "7"}}, "abc", 409, ""},
      {"PATCH",
       "/files/" + id,
       {{"X-Initialization-Vector", B64(kIV)}, {"Upload-Offset", "0"}},
       std::string(UploadServer::kMaxChunk + 1, 'a'),
       413,
       ""},
      {"HEAD", "/files/nope", {}, "", 400, ""},
      {"DELETE", "/files/" + common::NewUUID(), {}, "", 404, ""},
      {"POST", "/files/concatenation", {{"X-Concat-Output", B64("/plain/z")}}, "", 400, "Invalid X-Upload-IDs header"},
      {"POST",
       "/files/concatenation",
       {{"X-Upload-IDs", id}, {"X-Concat-Output", "%%"}},
       "",
       400,
       "Invalid X-Concat-Output header"},
      {"POST", "/files/concatenation", {{"X-Upload-IDs", id}}, "", 400, ""},  // no output path
      {"POST", "/files/concatenation", {{"X-Upload-IDs", id + ","}, {"X-Concat-Output", B64("/plain/z")}}, "", 400, ""},
  };
  // The limits are probed one past the edge: 1073741825 is 1 << 30 plus one, and the large body is
  // kMaxChunk plus one. The row with a trailing comma has an empty second id.
  for (const auto& c : cases) {
    auto r = u.s.Call(c.method, c.path, c.headers, c.body);
    std::string what = c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.back().second);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.replyBody) << what;
    EXPECT_EQ(r.Header("Tus-Version"), "1.0.0") << what;
  }

  auto opts = u.s.Call("OPTIONS", "/files");
  EXPECT_EQ(opts.status, 204);
  EXPECT_EQ(opts.Header("Tus-Extension"), "creation,termination");
  EXPECT_EQ(opts.Header("Tus-Max-Size"), "1073741824");
  int versions = 0;
  // Counted by hand, since a lookup by name would not show a header sent twice.
  for (const auto& [k, v] : opts.headers) versions += (k == "Tus-Version");
  EXPECT_EQ(versions, 1);

  // A body of exactly the chunk limit reaches the service.
  std::string full(UploadServer::kMaxChunk, 'q');
  std::string big = u.Create("/plain/big.bin", full.size());
  auto r = u.Patch(big, 0, full);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Upload-Offset"), std::to_string(full.size()));
  EXPECT_EQ(std::filesystem::file_size(u.f.plain + "/big.bin"), full.size());
  // Complete: further chunks are dropped and answered by the offset rule.
  EXPECT_EQ(u.Patch(big, 0, "zz").Header("Upload-Offset"), std::to_string(full.size()));
  // Here 65541 is past the 65536 bytes stored and gets 400, while exactly 65536 below gets 204;
  // neither answer is the 409 of an unfinished upload.
  auto ahead = u.Patch(big, full.size() + 5, "zz");
  EXPECT_EQ(ahead.status, 400);
  EXPECT_EQ(ahead.body, "upload-offset is greater than current size");
  EXPECT_EQ(u.Patch(big, full.size(), "zz").status, 204);

  auto del = u.s.Call("DELETE", "/files/" + big);
  EXPECT_EQ(del.status, 204);
  EXPECT_FALSE(std::filesystem::exists(u.f.plain + "/big.bin"));
}

TEST(UploadHandler, OverlappingChunkRequests) {
  auto gate = std::make_shared<GateCipher>();
  // The test needs Decrypt to be called for a /plain chunk too, though that disk has an empty
  // password; otherwise entered would not be set.
  UploadServer u(gate);
  std::string id = u.Create("/plain/o.bin", 10);
  std::string other = u.Create("/plain/p.bin", 10);

  common::HttpResponse first;
  std::thread t([&] { first = u.Patch(id, 0, "12345"); });
  {
    std::unique_lock lk(gate->mu);
    // From here on the first request is known to be inside Decrypt, so the next one is sure to
    // overlap it.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->entered; }));
  }
  // The same upload is busy; the chunk is refused and nothing is appended.
  auto second = u.Patch(id, 0, "abcde");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Header("Tus-Version"), "1.0.0");
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  t.join();
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.Header("Upload-Offset"), "5");
  // The id is free again once the first request is done.
  EXPECT_EQ(u.Patch(id, 5, "67890").status, 204);
  EXPECT_EQ(u.Patch(other, 0, "xyz").status, 204);
  EXPECT_EQ(ReadFile(u.f.plain + "/o.bin"), "1234567890");
}

TEST(UploadHandler, FilenameFromMetadata) {
  struct Case {
    // An Upload-Metadata value: entries split at commas, each a key and a Base64 value split by
    // blanks.
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"filename " + B64("/home/a"), "/home/a"},
      {"a " + B64("x") + ",filename  " + B64("/home/b") + " extra", "/home/b"},
      {"  filename\t" + B64("/home/c"), "/home/c"},
      {"key," + std::string("filename ") + B64("/home/d"), std::nullopt},
      {"Filename " + B64("/home/e"), std::nullopt},
      {"filename not-base64", std::nullopt},
      {"a b", std::nullopt},
  };
  // The nullopt rows cover a missing or differently cased key, a value that is not Base64, and an
  // entry with no value ahead of filename. Extra words after the value are ignored, as the second
  // row shows.
  for (const auto& c : cases) EXPECT_EQ(stowd::web::filenameFromMetadata(c.header), c.want) << c.header;
}
