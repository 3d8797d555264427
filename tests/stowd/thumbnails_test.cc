// "GET /thumbnail" through the real stowd: pictures made with the image
// library itself, thumbnails read back with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "tests/support/stowd.h"

using namespace std::chrono_literals;
using namespace stowd_blackbox;
namespace stdfs = std::filesystem;

namespace {

const std::string kIV(16, '\x05');

// A photo-like picture (noise, so it does not compress to nothing) of w × h
// pixels in the format the suffix names; orientation > 0 adds the tag.
std::string makePicture(int w, int h, const std::string& suffix, int orientation = 0, bool alpha = false) {
  static const bool started = VIPS_INIT("thumbnails_test") == 0;
  EXPECT_TRUE(started);
  VipsImage *noise = nullptr, *grey = nullptr, *tagged = nullptr, *rgb = nullptr, *out = nullptr;
  EXPECT_EQ(vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 40.0, nullptr), 0);
  EXPECT_EQ(vips_cast(noise, &grey, VIPS_FORMAT_UCHAR, nullptr), 0);
  EXPECT_EQ(vips_copy(grey, &tagged, "interpretation", VIPS_INTERPRETATION_B_W, nullptr), 0);
  EXPECT_EQ(vips_colourspace(tagged, &rgb, VIPS_INTERPRETATION_sRGB, nullptr), 0);
  if (alpha)
    EXPECT_EQ(vips_bandjoin_const1(rgb, &out, 200.0, nullptr), 0);
  else
    EXPECT_EQ(vips_copy(rgb, &out, nullptr), 0);
  if (orientation > 0) vips_image_set_int(out, "orientation", orientation);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(out, suffix.c_str(), &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {noise, grey, tagged, rgb, out}) g_object_unref(i);
  return bytes;
}

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::string loader;
};

Decoded decode(const std::string& bytes) {
  Decoded d;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!loader || !img) {
    vips_error_clear();
    return d;
  }
  double avg = 0;
  d.ok = vips_avg(img, &avg, nullptr) == 0;  // every pixel decodes
  d.width = vips_image_get_width(img);
  d.height = vips_image_get_height(img);
  d.loader = loader;
  g_object_unref(img);
  return d;
}

// A PNG whose header declares w × h pixels, followed by a tiny zlib stream:
// a decoder that trusted the header would ask for w × h × 3 bytes.
std::string pngDeclaring(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(td.data()), uInt(td.size())));
    return be32(uint32_t(data.size())) + td + be32(crc);
  };
  std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  std::string zeros(4096, '\0'), z(compressBound(uLong(zeros.size())), '\0');
  uLongf zlen = uLongf(z.size());
  compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(zeros.data()),
           uLong(zeros.size()));
  z.resize(zlen);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

common::HttpResponse thumb(const Stowd& server, const std::string& clientPath, const std::string& size = "256",
                           const std::string& encoding = "") {
  return Call("GET", server.URL("/thumbnail"),
              {{"X-Box-Api-Token", kAPIToken},
               {"x-file-path", B64(clientPath)},
               {"X-Initialization-Vector", B64(kIV)},
               {"x-thumbnail-size", size},
               {"x-accept-encoding", encoding}});
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::vector<std::string> kDebug = {"-log-level", "debug"};

class StowdThumbnails : public ::testing::Test {
 protected:
  DevCloud cloud;
};

TEST_F(StowdThumbnails, EveryPictureFormatGivesAnUprightJpegOfTheAskedSize) {
  Stowd server(cloud.Base());
  struct Case {
    const char* name;
    std::string bytes;
    const char* size;
    int width, height;  // of the thumbnail
  };
  const Case cases[] = {
      {"a.jpg", makePicture(600, 400, ".jpg"), "256", 256, 171},
      {"b.png", makePicture(400, 600, ".png"), "256", 171, 256},
      {"alpha.png", makePicture(300, 300, ".png", 0, true), "256", 256, 256},
      {"c.webp", makePicture(2000, 1000, ".webp"), "1024", 1024, 512},
      {"d.gif", makePicture(500, 250, ".gif"), "256", 256, 128},
      // Turned a quarter by its tag: shown upright, so taller than wide.
      {"rotated.jpg", makePicture(600, 400, ".jpg", 6), "256", 171, 256},
      {"mirrored.jpg", makePicture(600, 400, ".jpg", 8), "1024", 400, 600},
      // Never made larger than the picture itself.
      {"small.jpg", makePicture(120, 80, ".jpg"), "1024", 120, 80},
      // No file extension needed: the contents decide.
      {"no-extension", makePicture(512, 512, ".png"), "256", 256, 256},
  };
  for (const auto& c : cases) WriteFile(server.Disk() + "/pics/" + c.name, c.bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = thumb(server, std::string("/home/pics/") + c.name, c.size);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("x-content-length"), std::to_string(r.body.size()));
    auto d = decode(r.body);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
  }
}

TEST_F(StowdThumbnails, RefusalsFollowTheRouteTable) {
  Stowd server(cloud.Base());
  const std::string jpeg = makePicture(300, 200, ".jpg");
  WriteFile(server.Disk() + "/ok.jpg", jpeg);
  WriteFile(server.Disk() + "/notes.txt", "<b>not a picture</b>\n");
  WriteFile(server.Disk() + "/film.mp4", std::string("\0\0\0\x20"
                                                     "ftypisom",
                                                     12) +
                                             std::string(500, 'x'));
  // A JPEG start, then noise: a picture format that does not decode.
  WriteFile(server.Disk() + "/broken.jpg", jpeg.substr(0, 4) + testing_support::RandomBytes(4000, 3));
  WriteFile(server.Disk() + "/bomb.png", pngDeclaring(100000, 100000));
  stdfs::create_directories(server.Disk() + "/folder");

  struct Case {
    const char* what;
    std::string path, size;
    int status;
  } const cases[] = {
      {"a picture", "/home/ok.jpg", "256", 200},
      {"a size not in the list", "/home/ok.jpg", "300", 400},
      {"a size that is no number", "/home/ok.jpg", "256px", 400},
      {"no such file", "/home/missing.jpg", "256", 404},
      {"a folder", "/home/folder", "256", 409},
      {"text", "/home/notes.txt", "256", 415},
      {"a video", "/home/film.mp4", "256", 415},
      {"a broken picture", "/home/broken.jpg", "256", 422},
      {"a decompression bomb", "/home/bomb.png", "1024", 413},
  };
  for (const auto& c : cases) EXPECT_EQ(thumb(server, c.path, c.size).status, c.status) << c.what;

  auto noIV = Call("GET", server.URL("/thumbnail"),
                   {{"X-Box-Api-Token", kAPIToken}, {"x-file-path", B64("/home/ok.jpg")}, {"x-thumbnail-size", "256"}});
  EXPECT_EQ(noIV.status, 400);
  auto noToken = Call(
      "GET", server.URL("/thumbnail"),
      {{"x-file-path", B64("/home/ok.jpg")}, {"X-Initialization-Vector", B64(kIV)}, {"x-thumbnail-size", "256"}});
  EXPECT_EQ(noToken.status, 403);

  // Each refusal of a file's contents is logged with the file's name; the
  // bomb is refused from its header, long before 30 GB of pixels.
  const std::string out = server.Proc().Stdout();
  EXPECT_EQ(count(out, "\"msg\":\"failed to make thumbnail\""), 1u) << out;
  EXPECT_EQ(count(out, "\"msg\":\"picture too large for a thumbnail\""), 1u) << out;
  EXPECT_NE(out.find("declared 100000x100000 px"), std::string::npos) << out;
  EXPECT_EQ(count(out, "\"msg\":\"no thumbnail for a file that is not a picture\""), 2u) << out;
  // And the server is still there.
  EXPECT_EQ(thumb(server, "/home/ok.jpg").status, 200);
}

TEST_F(StowdThumbnails, CacheSurvivesARestartAndAChangedFileGetsANewThumbnail) {
  const testing_support::TempDir disk("disk"), tmp("stowd-tmp");
  const StowdSetup setup{.env = {}, .disk = disk.path(), .tmpDir = tmp.path()};
  WriteFile(disk / "p.jpg", makePicture(800, 600, ".jpg"));
  std::string first;
  {
    Stowd server(cloud.Base(), kDebug, setup);
    auto r = thumb(server, "/home/p.jpg");
    ASSERT_EQ(r.status, 200);
    first = r.body;
    EXPECT_EQ(thumb(server, "/home/p.jpg").body, first);
    EXPECT_EQ(count(server.Proc().Stdout(), "\"msg\":\"thumbnail made\""), 1u);
  }
  // The cache is the server's own: nothing was written on the disk.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(disk.path()), stdfs::directory_iterator()), 1);
  {
    Stowd server(cloud.Base(), kDebug, setup);
    auto r = thumb(server, "/home/p.jpg");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first);
    EXPECT_EQ(count(server.Proc().Stdout(), "\"msg\":\"thumbnail made\""), 0u) << "not served from the cache";

    // Rewritten in place with another picture of the same byte size would
    // be the worst case; a different picture and size is the usual one.
    WriteFile(disk / "p.jpg", makePicture(600, 800, ".jpg"));
    r = thumb(server, "/home/p.jpg");
    ASSERT_EQ(r.status, 200);
    auto d = decode(r.body);
    EXPECT_EQ(d.width, 192);
    EXPECT_EQ(d.height, 256);
    EXPECT_EQ(count(server.Proc().Stdout(), "\"msg\":\"thumbnail made\""), 1u);
  }
}

TEST_F(StowdThumbnails, SameSizeRewriteIsNotServedStale) {
  Stowd server(cloud.Base(), kDebug);
  const std::string a = makePicture(400, 400, ".png"), path = server.Disk() + "/same.png";
  WriteFile(path, a);
  ASSERT_EQ(thumb(server, "/home/same.png").status, 200);
  // Another picture of exactly the same length, written over the first.
  std::string b = makePicture(400, 200, ".png");
  b.resize(a.size(), '\0');  // PNG readers stop at IEND; the padding is ignored
  ASSERT_EQ(b.size(), a.size());
  WriteFile(path, b);
  auto r = thumb(server, "/home/same.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(decode(r.body).height, 128);
}

TEST_F(StowdThumbnails, CacheStaysWithinItsBoundAndDropsTheLeastRecentlyUsed) {
  const testing_support::TempDir disk("disk"), cacheDir("thumbs");
  for (int i = 0; i < 8; ++i) WriteFile(disk / (std::to_string(i) + ".jpg"), makePicture(640, 640, ".jpg"));
  uint64_t one = 0;
  {
    Stowd measure(cloud.Base(), {}, {.env = {}, .disk = disk.path(), .tmpDir = ""});
    one = thumb(measure, "/home/0.jpg").body.size();
    ASSERT_GT(one, 1000u);
  }
  // Room for three thumbnails, not four.
  const uint64_t bound = one * 7 / 2;
  Stowd server(
      cloud.Base(),
      {"-log-level", "debug", "-thumbnail-cache-dir", cacheDir.path(), "-thumbnail-cache-size", std::to_string(bound)},
      {.env = {}, .disk = disk.path(), .tmpDir = ""});
  auto cachedBytes = [&] {
    uint64_t total = 0;
    for (const auto& e : stdfs::directory_iterator(cacheDir.path())) total += e.file_size();
    return total;
  };
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(thumb(server, "/home/" + std::to_string(i) + ".jpg").status, 200);
    if (i == 5) {
      ASSERT_EQ(thumb(server, "/home/0.jpg").status, 200);  // used again: now among the recent
    }
    EXPECT_LE(cachedBytes(), bound);
  }
  // Kept: 6 and 7, the last made, and 0, used late. Evicted: the rest.
  const size_t before = server.Proc().Stdout().size();
  for (const char* name : {"7.jpg", "6.jpg", "0.jpg", "1.jpg"})
    ASSERT_EQ(thumb(server, std::string("/home/") + name).status, 200);
  const std::string after = server.Proc().Stdout().substr(before);
  EXPECT_EQ(count(after, "\"msg\":\"thumbnail made\""), 1u) << after;
  EXPECT_NE(after.find("1.jpg"), std::string::npos) << after;
}

TEST_F(StowdThumbnails, PasswordDiskSendsAnEncryptedChunkOfAValidPicture) {
  const std::string password = "correct horse";
  Stowd server(cloud.Base(), {}, StowdSetup{.env = {{"DISK_PASSWORD", password}}, .disk = "", .tmpDir = ""});
  const std::string jpeg = makePicture(1600, 1200, ".jpg");
  WriteFile(server.Disk() + "/secret.jpg", jpeg);
  for (const char* encoding : {"gzip", ""}) {
    SCOPED_TRACE(encoding);
    auto r = thumb(server, "/home/secret.jpg", "1024", encoding);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(decode(r.body).ok) << "sent in the clear";
    EXPECT_EQ((r.body.size() - 16) % 16, 0u);
    auto plain = testing_support::RunReferenceCodec(
        "decode", {.password = password, .iv = kIV, .gzip = *encoding != '\0', .gzipMembers = 1}, {r.body});
    ASSERT_TRUE(plain.has_value());
    auto d = decode(plain->front());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 1024);
    EXPECT_EQ(d.height, 768);
  }
}

TEST_F(StowdThumbnails, CacheFolderInsideTheDiskIsNotUsed) {
  // As when the disk is the temporary folder itself.
  const testing_support::TempDir disk("disk");
  Stowd server(cloud.Base(), {"-log-level", "debug", "-thumbnail-cache-dir", disk / "thumbs"},
               {.env = {}, .disk = disk.path(), .tmpDir = ""});
  WriteFile(disk / "a.jpg", makePicture(400, 300, ".jpg"));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(thumb(server, "/home/a.jpg").status, 200);
  EXPECT_FALSE(stdfs::exists(disk / "thumbs"));
  const std::string out = server.Proc().Stdout();
  EXPECT_EQ(count(out, "\"msg\":\"thumbnail cache disabled\""), 1u) << out;
  EXPECT_EQ(count(out, "\"msg\":\"thumbnail made\""), 2u) << out;
}

// The default folder lies in the shared temporary folder, where anyone may
// have planted a link: a cache folder that is not a real folder is not used.
TEST_F(StowdThumbnails, CacheFolderThatIsALinkIsNotUsed) {
  const testing_support::TempDir disk("disk"), elsewhere("elsewhere"), tmp("stowd-tmp");
  stdfs::create_directory_symlink(elsewhere.path(), tmp / "thumbs");
  Stowd server(cloud.Base(), {"-log-level", "debug", "-thumbnail-cache-dir", tmp / "thumbs"},
               {.env = {}, .disk = disk.path(), .tmpDir = tmp.path()});
  WriteFile(disk / "a.jpg", makePicture(400, 300, ".jpg"));
  ASSERT_EQ(thumb(server, "/home/a.jpg").status, 200);
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
  EXPECT_EQ(count(server.Proc().Stdout(), "\"msg\":\"thumbnail cache disabled\""), 1u) << server.Proc().Stdout();
}

}  // namespace
