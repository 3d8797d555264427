// Thumbnails of the photos on a disk, made on the box and sent as one chunk
// in the download format (compressed and encrypted with the disk password's
// key), so that nothing between the box and the client sees a picture.
//
// A thumbnail is a JPEG whose longest side is one of kSizes (never larger
// than the photo), turned upright by the photo's orientation tag and
// stripped of its metadata. Made ones are kept in a bounded cache keyed by
// the file's identity and change time, so a changed file gets a new one.
// Decoding runs on the caller's thread, at most maxDecoding at once; a few
// more callers wait for a turn and any beyond that are refused at once, so
// thumbnails never hold most of the server's workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/password/password.h"
#include "stowd/app/internal/path/path.h"
#include "stowd/app/internal/thumbnail/cache.h"

namespace stowd::thumbnail {

// The longest sides a client may ask for.
inline constexpr unsigned kSizes[] = {256, 1024};

// Besides the shared error kinds (ErrBadRequest, ErrNotFound, ErrConflict,
// ErrEntityTooLarge for a picture of too many pixels, ErrInternal):
extern const common::Error ErrNotPicture;     // no decoder takes the file
extern const common::Error ErrBrokenPicture;  // a picture format, but it does not decode
extern const common::Error ErrBusy;           // every decoding slot and waiting place taken

struct Request {
  std::string CompressionType;
  std::string IV;
  std::string Path;   // client path
  unsigned Size = 0;  // one of kSizes
};

class Service {
 public:
  struct Deps {
    std::string cacheDir;  // outside every disk
    uint64_t cacheBytes;
    std::shared_ptr<const file::DownloadCompressor> compressor;
    std::shared_ptr<const file::DownloadCipher> cipher;
    std::shared_ptr<const path::Path> path;
    std::shared_ptr<const password::Service> passwordService;
    unsigned maxDecoding = 2;
    unsigned maxWaiting = 16;
    uint64_t maxPixels = 100'000'000;  // declared width × height
    common::Logger logger;
  };

  // The thumbnail of the file at req.Path, encoded as a download chunk.
  common::Result<std::string> Thumbnail(const Request& req);

  // cache may be null: nothing is kept.
  explicit Service(Deps d, std::shared_ptr<Cache> cache) : d_(std::move(d)), cache_(std::move(cache)) {}

 private:
  // The JPEG bytes, made from the file at path.
  common::Result<std::string> make(const std::string& path, unsigned size);
  common::Error acquireSlot();
  void releaseSlot();

  Deps d_;
  std::shared_ptr<Cache> cache_;
  std::mutex mu_;
  std::condition_variable slotFree_;
  unsigned decoding_ = 0;
  unsigned waiting_ = 0;
};

// Starts the image library (once per process) and opens the cache. A cache
// folder inside a disk (where clients would see it) or one that cannot be
// made is not used: thumbnails are then made afresh each time, with a
// warning "thumbnail cache disabled" at start.
common::Result<std::shared_ptr<Service>> New(Service::Deps d);

}  // namespace stowd::thumbnail
