/*
 * Answers a thumbnail request by checking it, resolving the path, and deriving a cache key from
 * the file's current stat data, the size and the format version. A cache hit supplies the JPEG
 * directly; otherwise the caller takes a decoding slot, has make produce it, gives the slot back
 * and stores the result. Both ways then join to compress and encrypt the bytes. The cache holds
 * the JPEG from before those two steps, so one entry serves requests with different IVs or
 * compression types. The slot counters are shared by all callers under mu_. New must have set up
 * the image library before any of this runs.
 */
#include "stowd/app/internal/thumbnail/service.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/file/models/codec.h"

namespace stowd::thumbnail {

const common::Error ErrNotPicture = common::Error::New("not a picture");
const common::Error ErrBrokenPicture = common::Error::New("broken picture");
const common::Error ErrBusy = common::Error::New("thumbnailer busy");

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long a caller waits for a decoding slot before it is told to come back.
constexpr auto kSlotWait = 30s;
// kFormatVersion spells out this number: change both together, or entries made at the old quality
// keep being served.
constexpr int kJpegQuality = 80;
// Bumped when the output changes, so that old entries are never served.
constexpr std::string_view kFormatVersion = "jpeg-q80-v1";

// The decoders a thumbnail may come from; everything else (and every loader
// the library marks untrusted) is not a picture here.
const std::set<std::string, std::less<>> kLoaders = {"jpegload", "pngload", "webpload", "gifload", "heifload"};

// The outcome of the first call is kept, so after a failed start later calls report the same error
// without trying again.
common::Error initVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("stowd") == 0;
    if (!ok) return;
    // Operations are not cached: a changed file must be read afresh, and an
    // idle server holds no decoded pixels or open files.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_block_untrusted_set(TRUE);
  });
  if (!ok) return common::Error::New("image library init failed");
  return {};
}

// The library's error text for the calling thread's last failure, cleared.
std::string vipsError() {
  std::string text = vips_error_buffer();
  // The library appends to this buffer, so text left here would turn up in the next failure's
  // message.
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Two digits per byte, high half first: 0xaf gives "af". The 32 bytes of the digest become 64
// characters, the length the cache's isKey demands when it reads its folder back.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Drops a library object on every way out.
struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// Compares whole path elements, not characters: with parent /srv/box, /srv/box/thumbs is inside
// and /srv/box2 is not, since "box" and "box2" differ. The parent itself counts as inside. A
// parent written with a trailing slash ends in an empty element, which the second test lets pass.
bool isInside(const stdfs::path& child, const stdfs::path& parent) {
  auto c = child.lexically_normal(), p = parent.lexically_normal();
  auto [pe, ce] = std::mismatch(p.begin(), p.end(), c.begin(), c.end());
  return pe == p.end() || (std::next(pe) == p.end() && pe->empty());
}

}  // namespace

common::Result<std::shared_ptr<Service>> New(Service::Deps d) {
  if (auto err = initVips()) return common::Fail(err);
  // With zero slots acquireSlot could never grant one, and all callers would end in ErrBusy.
  d.maxDecoding = std::max(1u, d.maxDecoding);
  // Thumbnails are still made without a cache, only more slowly: a folder
  // that cannot be used is no reason to stop serving files.
  auto noCache = [&d](const std::string& why) {
    d.logger.Warn("thumbnail cache disabled", {{"dir", d.cacheDir}, {"err", common::Error::New(why)}});
    // d is moved from here, so a call to noCache has to be the last use of it; the callers return
    // its result at once.
    return std::make_shared<Service>(std::move(d), nullptr);
  };
  std::error_code ec;
  // Links are resolved on both sides, so a folder reached through a link into a disk is still
  // recognised. The weak form also accepts a folder that does not exist yet.
  auto cacheDir = stdfs::weakly_canonical(stdfs::absolute(d.cacheDir), ec);
  if (ec) return noCache(ec.message());
  for (const auto& [alias, disk] : d.path->Alias2Disk()) {
    auto diskDir = stdfs::weakly_canonical(stdfs::absolute(disk), ec);
    if (!ec && isInside(cacheDir, diskDir)) return noCache("the folder lies inside the disk " + disk);
  }
  // Opened by the name given, not the resolved one: the cache checks that
  // the folder itself is no link.
  auto cache = Cache::Open(stdfs::absolute(d.cacheDir).string(), d.cacheBytes, d.logger);
  if (!cache) return noCache(cache.error().Message());
  return std::make_shared<Service>(std::move(d), *cache);
}

// An empty error means the caller holds a slot and must call releaseSlot exactly once. With the
// defaults of 2 and 16, two callers decode, sixteen wait, and the nineteenth gets ErrBusy
// immediately; a waiter whose time runs out gets the same error.
common::Error Service::acquireSlot() {
  std::unique_lock lock(mu_);
  if (decoding_ < d_.maxDecoding) {
    ++decoding_;
    return {};
  }
  if (waiting_ >= d_.maxWaiting) return ErrBusy;
  ++waiting_;
  // The condition is tested again after a wake-up, because a newcomer may have taken the freed
  // slot first; the waiter then goes on waiting for the rest of its time.
  bool got = slotFree_.wait_for(lock, kSlotWait, [this] { return decoding_ < d_.maxDecoding; });
  --waiting_;
  if (!got) return ErrBusy;
  ++decoding_;
  return {};
}

void Service::releaseSlot() {
  {
    std::lock_guard lock(mu_);
    --decoding_;
  }
  // One slot came free, so one waiter is enough. Notifying after the unlock spares it from waking
  // only to block on mu_.
  slotFree_.notify_one();
}

common::Result<std::string> Service::make(const std::string& path, unsigned size) {
  // Returns a class name such as "VipsForeignLoadJpegFile"; kLoaders lists nicknames such as
  // "jpegload", hence the translation below.
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) {
    // Finding no loader is an ordinary answer here, so its text is dropped rather than left for a
    // later vipsError.
    vips_error_clear();
    return common::Fail(ErrNotPicture);
  }
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (!nickname || !kLoaders.contains(nickname)) return common::Fail(ErrNotPicture);

  // The header alone first: the declared size decides before any pixel is.
  {
    ImagePtr header(vips_image_new_from_file(path.c_str(), nullptr));
    if (!header)
      return common::Fail(common::Error::Wrap("read header: %w",
                                              common::Error::Mark(common::Error::New(vipsError()), ErrBrokenPicture)));
    // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than a 32-bit int holds. With
    // the default limit 10000 x 10000 just passes, and 12000 x 9000 is refused.
    uint64_t pixels = uint64_t(vips_image_get_width(header.get())) * uint64_t(vips_image_get_height(header.get()));
    if (pixels > d_.maxPixels)
      return common::Fail(
          common::Error::Mark(common::Error::New("declared " + std::to_string(vips_image_get_width(header.get())) +
                                                 "x" + std::to_string(vips_image_get_height(header.get())) + " px"),
                              errs::ErrEntityTooLarge));
  }

  VipsImage* raw = nullptr;
  // Width and height form a box the picture is fitted into, keeping its proportions: 4000 x 3000
  // at size 256 becomes 256 x 192. VIPS_SIZE_DOWN leaves a 200 x 100 picture as it is. With
  // VIPS_FAIL_ON_ERROR a damaged file fails instead of yielding a partly filled thumbnail.
  if (vips_thumbnail(path.c_str(), &raw, int(size), "height", int(size), "size", VIPS_SIZE_DOWN, "fail_on",
                     VIPS_FAIL_ON_ERROR, nullptr) != 0)
    return common::Fail(common::Error::Mark(common::Error::New(vipsError()), ErrBrokenPicture));
  ImagePtr thumb(raw);
  if (vips_image_hasalpha(thumb.get())) {
    // JPEG has no transparency: transparent parts show white, as on a page.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    int rc = vips_flatten(thumb.get(), &flat, "background", white, nullptr);
    // Released before rc is looked at, so the failing way out frees it too.
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return common::Fail(common::Error::Mark(common::Error::New(vipsError()), ErrBrokenPicture));
    thumb.reset(flat);
  }
  void* buf = nullptr;
  size_t len = 0;
  // The library computes pixels on demand, so damage further into the file may only surface while
  // saving; that is why a failure here is also ErrBrokenPicture.
  if (vips_jpegsave_buffer(thumb.get(), &buf, &len, "Q", kJpegQuality, "strip", TRUE, nullptr) != 0)
    return common::Fail(common::Error::Mark(common::Error::New(vipsError()), ErrBrokenPicture));
  // The buffer belongs to GLib's allocator: it is copied into the string and then given back with
  // g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

common::Result<std::string> Service::Thumbnail(const Request& req) {
  // A size off the list is refused, not rounded, so one state of a file has at most two cache
  // entries.
  if (std::find(std::begin(kSizes), std::end(kSizes), req.Size) == std::end(kSizes) || req.IV.empty())
    return common::Fail(errs::ErrBadRequest);
  auto p = d_.path->Correct(req.Path);
  if (!p) {
    d_.logger.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return common::Fail(errs::ErrNotFound);
    d_.logger.Error("failed to stat file", {{"err", common::Error::New(std::strerror(errno))}});
    return common::Fail(errs::ErrInternal);
  }
  if (S_ISDIR(st.st_mode)) return common::Fail(errs::ErrConflict);
  // Pipes and devices are turned away before the decoder opens them; opening a pipe could block
  // the thread.
  if (!S_ISREG(st.st_mode)) return common::Fail(ErrNotPicture);
  // Looked up before any decoding, so a disk without a password costs no slot.
  auto password = d_.passwordService->Password(*p);
  if (!password) {
    d_.logger.Error("failed to find password for disk", {{"filename", *p}});
    return common::Fail(errs::ErrInternal);
  }

  // The file as it is now: a rewrite, a replacement or a touch gives a new key.
  std::string key = sha256Hex(std::string(kFormatVersion) + '\0' + *p + '\0' + std::to_string(req.Size) + '\0' +
                              std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '\0' +
                              std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
                              std::to_string(st.st_mtim.tv_nsec) + '\0' + std::to_string(st.st_ctim.tv_sec) + '.' +
                              std::to_string(st.st_ctim.tv_nsec));
  std::string jpeg;
  // A hit needs no slot, so stored thumbnails are still served while decoding is busy. Without a
  // cache this is simply a miss.
  if (auto hit = cache_ ? cache_->Get(key) : std::nullopt) {
    jpeg = std::move(*hit);
  } else {
    if (auto err = acquireSlot()) {
      d_.logger.Warn("thumbnail refused", {{"filename", *p}, {"err", err}});
      return common::Fail(err);
    }
    auto started = std::chrono::steady_clock::now();
    auto made = make(*p, req.Size);
    // Given back before the result is examined, so none of the returns below can keep the slot.
    releaseSlot();
    if (!made) {
      // The detailed text goes to the log, and the caller gets only the bare error kind. A file
      // that is no picture is an ordinary case and is logged as information.
      const common::Error& err = made.error();
      if (common::Is(err, ErrNotPicture)) {
        d_.logger.Info("no thumbnail for a file that is not a picture", {{"filename", *p}});
        return common::Fail(ErrNotPicture);
      }
      if (common::Is(err, errs::ErrEntityTooLarge)) {
        d_.logger.Warn("picture too large for a thumbnail", {{"filename", *p}, {"err", err}});
        return common::Fail(errs::ErrEntityTooLarge);
      }
      d_.logger.Warn("failed to make thumbnail", {{"filename", *p}, {"err", err}});
      return common::Fail(ErrBrokenPicture);
    }
    jpeg = std::move(*made);
    // Two requests that miss on the same key both make the thumbnail, and the later Put replaces
    // the earlier entry.
    if (cache_) cache_->Put(key, jpeg);
    d_.logger.Debug(
        "thumbnail made",
        {{"filename", *p},
         {"size", req.Size},
         {"bytes", jpeg.size()},
         {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()}});
  }

  // Compression has to come before encryption, since encrypted bytes hardly shrink.
  fs::StringReader reader(jpeg);
  auto compressed = d_.compressor->Compress(file::models::CompressParams{req.CompressionType, &reader});
  if (!compressed) {
    d_.logger.Error("failed to compress file chunk", {{"err", compressed.error()}});
    return common::Fail(errs::ErrInternal);
  }
  auto encrypted = d_.cipher->Encrypt(file::models::EncryptParams{req.IV, std::move(*compressed), *password});
  if (!encrypted) {
    d_.logger.Error("failed to encrypt file chunk", {{"err", encrypted.error()}});
    return common::Fail(errs::ErrInternal);
  }
  return std::move(*encrypted);
}

}  // namespace stowd::thumbnail
