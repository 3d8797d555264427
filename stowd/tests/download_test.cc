/*
 * Tests downloads at two levels: DownloadService called directly, and the HTTP routes on a live
 * server. The fixture maps three client folders to disks in a temporary directory, and each test
 * decodes the chunks it gets and compares them with the bytes written there. Refusals are compared
 * by error kind or status, and in places by what was logged. A file system that removes a file in
 * mid-download covers the race with a delete. The service takes an exclusive end while the range
 * header names an inclusive one, so the same chunk has different numbers at the two levels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "stowd/app/internal/cipher/cipher.h"
#include "stowd/app/internal/compressor/compressor.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/fs/file.h"
#include "stowd/app/internal/transport/web/file_download_handler.h"
#include "stowd/tests/files_support.h"
#include "tests/support/files.h"
#include "tests/support/reference_codec.h"
#include "stowd/tests/web_support.h"

using stowd::file::DownloadRequest;
using stowd::testing::B64;

namespace {

const std::string kIV = "fedcba9876543210";

// A disk /home with a password and a disk /plain without, each holding a
// file and a folder; /orphan maps to a disk with no password entry.
struct DownloadFixture {
  // Members are built in the order of declaration: the disk paths need dir, paths and passwords
  // need the disk paths, and service needs those two and log. Keep that order when adding or
  // moving members.
  stowd::testing::TempDir dir;
  std::string box = dir / "box", plain = dir / "plain", orphan = dir / "orphan";
  std::string content = testing_support::RandomBytes(100000);
  std::shared_ptr<const stowd::path::Path> paths = std::make_shared<const stowd::path::Path>(
      *stowd::path::New({{"/home", box}, {"/plain", plain}, {"/orphan", orphan}}));
  // Keyed by disk path, not by client path. An empty password is still an entry, so /plain is
  // served unencrypted, whereas a disk with no entry at all is an internal error.
  std::shared_ptr<const stowd::password::Service> passwords = std::make_shared<const stowd::password::Service>(
      *stowd::password::New({{box, "pw"}, {plain, ""}}));
  stowd::compressor::Service compressor;
  stowd::cipher::Service cipher;
  // The searches in Refusals look for quoted JSON text such as "\"WARN\"", so they depend on this
  // format.
  stowd::testing::CapturedLog log{stowd::testing::CapturedLog::Format::Json};
  std::shared_ptr<const stowd::file::DownloadService> service = std::make_shared<const stowd::file::DownloadService>(
      stowd::file::DownloadService::Deps{
          .downloadFS = std::make_shared<stowd::fs::File>(),
          .compressor = std::make_shared<stowd::compressor::Service>(),
          .cipher = std::make_shared<stowd::cipher::Service>(),
          .path = paths,
          .passwordService = passwords,
          .maxChunkSize = 4096,
          .logger = log.Logger(),
      });

  DownloadFixture() {
    // The orphan disk gets a real file too, so that a refusal there comes from the missing
    // password and not from a missing file.
    for (const auto& d : {box, plain, orphan}) {
      stowd::testing::WriteFile(d + "/f.bin", content);
      std::filesystem::create_directories(d + "/folder");
    }
  }
};

}  // namespace

TEST(DownloadService, ChunksRoundTrip) {
  DownloadFixture f;
  struct Case {
    std::string path, type;
    // The end is exclusive: 10 to 20 gives 10 bytes, and 99990 to 100100 is cut to the last 10 of
    // the 100000 bytes.
    uint64_t start, end;
    std::string want;
  } cases[] = {
      {"/home/f.bin", "gzip", 0, 4095, f.content.substr(0, 4095)},        // one byte below the limit
      {"/home/f.bin", "x-gzip", 99990, 100100, f.content.substr(99990)},  // cut at the end of the file
      {"/home/f.bin", "gzip", 200000, 200001, ""},                        // beyond the end
      {"/home/./f.bin", "", 10, 20, f.content.substr(10, 10)},
      {"/plain/f.bin", "gzip", 5, 1005, f.content.substr(5, 1000)},
  };
  for (const auto& c : cases) {
    auto chunk = f.service->Download(DownloadRequest{c.type, kIV, c.path, c.start, c.end});
    ASSERT_TRUE(chunk) << c.path << " " << c.start << ": " << chunk.error().Message();
    // Must agree with the fixture's password table: the /home disk has "pw", the /plain disk an
    // empty one.
    std::string pw = c.path.starts_with("/home") ? "pw" : "";
    // The independent decoder reads the handler's chunks below; here our own.
    auto dec = f.cipher.Decrypt({kIV, *chunk, pw});
    ASSERT_TRUE(dec) << dec.error().Message();
    // The type asked for also undoes the compression; an empty type passes the bytes through.
    stowd::fs::StringReader src(*dec);
    auto r = f.compressor.Decompress({c.type, &src});
    ASSERT_TRUE(r);
    auto plain = stowd::fs::ReadAll(**r);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(*plain == c.want) << c.path << " " << c.start;
  }
  // Beyond the end: the encryption of nothing with a password, and nothing
  // at all without password and compression.
  EXPECT_EQ(f.service->Download({"", kIV, "/home/f.bin", 100000, 100001})->size(), 32u);
  EXPECT_EQ(f.service->Download({"", kIV, "/plain/f.bin", 100000, 100001})->size(), 0u);
  // Without a password the IV is demanded but not used.
  EXPECT_EQ(*f.service->Download({"", "x", "/plain/f.bin", 0, 3}), f.content.substr(0, 3));
}

TEST(DownloadService, Refusals) {
  DownloadFixture f;
  struct Case {
    DownloadRequest req;
    // Points at the expected error kind; common::Is is used for the match so that the message may
    // differ from the kind's own.
    const common::Error* kind;
  } cases[] = {
      {{"", kIV, "/home/f.bin", 0, 0}, &stowd::errs::ErrBadRequest},
      {{"", kIV, "/home/f.bin", 10, 5}, &stowd::errs::ErrBadRequest},
      {{"", "", "/home/f.bin", 0, 5}, &stowd::errs::ErrBadRequest},
      {{"", kIV, "/home/f.bin", 0, 4096}, &stowd::errs::ErrBadRequest},  // the chunk limit itself
      {{"", kIV, "home/f.bin", 0, 5}, &stowd::errs::ErrBadRequest},
      {{"", kIV, "/home/../etc/passwd", 0, 5}, &stowd::errs::ErrBadRequest},
      {{"", kIV, "/home/missing", 0, 5}, &stowd::errs::ErrNotFound},
      {{"", kIV, "/home/folder", 0, 5}, &stowd::errs::ErrConflict},
      {{"", kIV, "/orphan/f.bin", 0, 5}, &stowd::errs::ErrInternal},
  };
  // A request for 0 to 4096 is refused while ChunksRoundTrip gets 0 to 4095: a chunk must be
  // smaller than maxChunkSize, not equal to it.
  for (const auto& c : cases) {
    auto r = f.service->Download(c.req);
    ASSERT_FALSE(r) << c.req.Path << " " << c.req.Start << "-" << c.req.End;
    EXPECT_TRUE(common::Is(r.error(), *c.kind)) << c.req.Path << " " << r.error().Message();
  }
  // The two refused paths are the one without a leading slash and the one with "..". The other bad
  // requests fail on their range or IV and add no such warning.
  EXPECT_EQ(f.log.Count({"\"WARN\"", "path correct error", "\"err\""}), 2);
  // The logged name is the path on disk, after the client path has been mapped.
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to find password for disk", "\"filename\":\"" + f.orphan + "/f.bin\""}),
            1);

  EXPECT_EQ(f.service->Stat("/home/f.bin")->CurrentSize, 100000u);
  EXPECT_TRUE(f.service->Stat("/home/folder"));  // a folder is not refused here
  EXPECT_TRUE(common::Is(f.service->Stat("/home/missing").error(), stowd::errs::ErrNotFound));
  // No mapping covers /nowhere, so this is a bad path and not a missing file.
  EXPECT_TRUE(common::Is(f.service->Stat("/nowhere").error(), stowd::errs::ErrBadRequest));
}

namespace {

// The real disk, where the file is deleted or renamed right after the
// service has checked that it is one: a download racing a delete.
struct VanishingFS : stowd::file::DownloadFS {
  stowd::fs::File disk;
  // Must be set before the first IsFile call: calling an empty std::function throws.
  std::function<void(const std::string&)> vanish;
  common::Result<bool> IsFile(const std::string& p) const override {
    // The answer is taken before the file goes, so the service is told that it exists and then
    // fails to open it in Slice.
    auto r = disk.IsFile(p);
    vanish(p);
    return r;
  }
  common::Result<std::unique_ptr<stowd::fs::ReadCloser>> Slice(
      const stowd::file::models::FileSliceParams& p) const override {
    return disk.Slice(p);
  }
  common::Result<stowd::file::models::FileInfo> Stat(const std::string& p) const override { return disk.Stat(p); }
};

}  // namespace

TEST(DownloadService, AFileGoneMidwayIsNotFound) {
  DownloadFixture f;
  // Both ways leave nothing under the old name: one deletes the file, the other moves it aside.
  std::function<void(const std::string&)> ways[] = {
      [](const std::string& p) { std::filesystem::remove(p); },
      [](const std::string& p) { std::filesystem::rename(p, p + ".renamed"); },
  };
  for (auto& way : ways) {
    // Written afresh in each round, because the round before took the file away.
    stowd::testing::WriteFile(f.plain + "/racy.bin", "data");
    auto fs = std::make_shared<VanishingFS>();
    fs->vanish = way;
    // Built apart from the fixture's service to use the vanishing file system, but with the
    // fixture's log, so that the count at the end covers it.
    stowd::file::DownloadService service{{
        .downloadFS = fs,
        .compressor = std::make_shared<stowd::compressor::Service>(),
        .cipher = std::make_shared<stowd::cipher::Service>(),
        .path = f.paths,
        .passwordService = f.passwords,
        .maxChunkSize = 4096,
        .logger = f.log.Logger(),
    }};
    auto r = service.Download({"", kIV, "/plain/racy.bin", 0, 4});
    ASSERT_FALSE(r);
    EXPECT_TRUE(common::Is(r.error(), stowd::errs::ErrNotFound)) << r.error().Message();
  }
  // A file that vanishes is an ordinary "not found" and must not be logged as a failure to slice.
  EXPECT_EQ(f.log.Count({"failed to slice file"}), 0);
}

TEST(DownloadHandler, Routes) {
  DownloadFixture f;
  stowd::testing::LiveServer s;
  stowd::web::initFileDownloadHandler(s.router, f.service);
  s.Start();

  auto head = s.Call("HEAD", "/download", {{"x-file-path", B64("/home/f.bin")}});
  EXPECT_EQ(head.status, 204);
  // The size comes in a header because a 204 response has no body.
  EXPECT_EQ(head.Header("x-content-length"), "100000");

  common::Headers good = {{"x-file-path", B64("/plain/f.bin")}, {"X-Initialization-Vector", B64(kIV)}};
  // Copies the headers and replaces those named in extra; an empty value removes the header. Names
  // are compared with their case, so an override must be spelled as in good, or both would be
  // sent.
  auto with = [&](common::Headers h, std::initializer_list<std::pair<std::string, std::string>> extra) {
    for (const auto& [k, v] : extra) {
      std::erase_if(h, [&](const auto& kv) { return kv.first == k; });
      if (!v.empty()) h.push_back({k, v});
    }
    return h;
  };
  struct Case {
    // Ranges here are inclusive: "bytes=0-1023" is 1024 bytes, and "bytes=0-4095" is 4096 and so
    // reaches the limit. Of several ranges the first is served, and an open-ended one is refused.
    // The 15-byte IV is valid base64 but one byte short.
    common::Headers headers;
    long status;
    std::string body;
  } cases[] = {
      {with(good, {{"range", "bytes=0-1023"}}), 200, f.content.substr(0, 1024)},
      {with(good, {{"range", "bytes=0-99,200-299"}}), 200, f.content.substr(0, 100)},
      {with(good, {{"range", "bytes=100-"}}), 400, ""},
      {with(good, {{"range", "0-99"}}), 400, ""},
      {good, 400, ""},
      {with(good, {{"range", "bytes=0-9"}, {"X-Initialization-Vector", B64("fifteen bytes!!")}}), 400, ""},
      {with(good, {{"range", "bytes=0-9"}, {"X-Initialization-Vector", ""}}), 400, ""},
      {with(good, {{"range", "bytes=0-9"}, {"x-file-path", "not base64"}}), 400, ""},
      {with(good, {{"range", "bytes=0-9"}, {"x-file-path", B64("/plain/missing")}}), 404, ""},
      {with(good, {{"range", "bytes=0-9"}, {"x-file-path", B64("/plain/folder")}}), 409, ""},
      {with(good, {{"range", "bytes=0-4095"}}), 400, ""},  // not below the chunk limit
  };
  for (const auto& c : cases) {
    auto r = s.Call("GET", "/download", c.headers);
    // The two headers of good say nothing about the case, so the last value is printed only when
    // there are more.
    EXPECT_EQ(r.status, c.status) << (c.headers.size() > 2 ? c.headers.back().second : "");
    EXPECT_TRUE(r.body == c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("x-content-length"), std::to_string(c.body.size()));
    }
  }
  // Encrypted and compressed, as a browser would fetch it.
  auto r = s.Call("GET", "/download",
                  {{"x-file-path", B64("/home/f.bin")},
                   {"X-Initialization-Vector", B64(kIV)},
                   {"range", "bytes=1000-4999"},
                   {"x-accept-encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  // The header gives the length of the encoded body as sent, not the 4000 bytes that it decodes
  // to.
  EXPECT_EQ(r.Header("x-content-length"), std::to_string(r.body.size()));
  auto plain = testing_support::RunReferenceCodec("decode", {.password = "pw", .iv = kIV}, {r.body});
  ASSERT_TRUE(plain);
  // Bytes 1000 to 4999 inclusive are 4000 bytes, which is within the limit of 4096.
  EXPECT_TRUE(plain->at(0) == f.content.substr(1000, 4000));
}

TEST(DownloadHandler, RangeScan) {
  struct Case {
    std::string text;
    bool ok;
    // The scan is lenient after the prefix: blanks before a number are skipped and text after the
    // second one is ignored. The prefix itself must match in case, and both numbers must be there.
    // The largest 64-bit value is accepted and one more is refused as overflow. The two ends are
    // not compared, so a first above the last passes here; DownloadService::Download refuses such
    // a range, as 10 to 5 shows in Refusals.
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-0", true, 0, 0},
      {"bytes=5-10junk", true, 5, 10},
      {"bytes= 5- 6", true, 5, 6},
      {"bytes=18446744073709551615-1", true, UINT64_MAX, 1},
      {"bytes=18446744073709551616-1", false, 0, 0},
      {"bytes=-5", false, 0, 0},
      {"Bytes=0-5", false, 0, 0},
      {"bytes=a-5", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = stowd::web::parseRange(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The value is read only when there is one, so that a wrong refusal fails the check above
    // without dereferencing an empty result.
    if (r && c.ok) {
      EXPECT_EQ(*r, std::make_pair(c.first, c.last)) << c.text;
    }
  }
}
