/*
 * Turns a whole chunk into one gzip member with libdeflate, and reads gzip back as a stream with
 * zlib. Decompress returns either a plain wrapper or a GzipReader whose Start has already
 * succeeded. Each Read then inflates from a 64 KiB input buffer straight into the caller's, with
 * fill topping that buffer up from the source and checkHeader guarding the start of each member.
 * Both readers borrow the source by raw pointer, so it must outlive them. An error met while
 * reading is stored, and later reads repeat it.
 */
#include "stowd/app/internal/compressor/compressor.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>

namespace stowd::compressor {

namespace {

constexpr int kDefaultLevel = 6;  // zlib's default level
constexpr size_t kInBufSize = 64 << 10;
constexpr size_t kGzipHeaderMin = 10;

const common::Error& errInvalidHeader() {
  static const common::Error e = common::Error::New("gzip: invalid header");
  return e;
}

// Passes the caller's stream through; closing is the owner's business.
class PassThrough : public fs::ReadCloser {
 public:
  explicit PassThrough(fs::Reader* src) : src_(src) {}
  common::Result<size_t> Read(char* buf, size_t n) override { return src_->Read(buf, n); }
  std::optional<uint64_t> Remaining() const override { return src_->Remaining(); }
  std::optional<std::string_view> Rest() override { return src_->Rest(); }
  common::Error Close() override { return {}; }

 private:
  fs::Reader* src_;
};

class GzipReader : public fs::ReadCloser {
 public:
  explicit GzipReader(fs::Reader* src) : src_(src), in_(kInBufSize, '\0') {}
  ~GzipReader() override {
    if (zinit_) inflateEnd(&z_);
  }

  // Reads and checks the first member's header.
  common::Error Start() {
    if (auto err = fill(kGzipHeaderMin)) return err;
    // No bytes at all is a plain EOF; a source that ends inside the first ten bytes gets
    // unexpected EOF from checkHeader.
    if (avail() == 0) return common::Error::New("EOF");
    if (auto err = checkHeader()) return err;
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib parse the gzip header and verify the trailer itself,
    // which is why checkHeader leaves pos_ where it is.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return common::Error::New("gzip: cannot start inflater");
    zinit_ = true;
    return {};
  }

  common::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return common::Fail(err_);
    if (eof_ || n == 0) return size_t(0);
    for (;;) {
      if (memberDone_) {
        // Another member may follow; the end of the source ends the stream.
        if (auto err = fill(kGzipHeaderMin)) return fail(err);
        if (avail() == 0) {
          eof_ = true;
          return size_t(0);
        }
        if (auto err = checkHeader()) return fail(err);
        // The reset also sets total_in back to zero, so the offset in a corrupt input message
        // counts from the start of the current member.
        inflateReset(&z_);
        memberDone_ = false;
      }
      if (avail() == 0) {
        if (auto err = fill(1)) return fail(err);
        if (avail() == 0) return fail(common::Error::New("unexpected EOF"));
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      z_.avail_in = uInt(avail());
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      // zlib counts in uInt, so a larger request is capped at 1 GiB and simply returns short.
      z_.avail_out = uInt(std::min<size_t>(n, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t consumed = avail() - z_.avail_in;
      pos_ += consumed;
      size_t produced = std::min<size_t>(n, 1u << 30) - z_.avail_out;
      common::Error err;
      if (rc == Z_STREAM_END) {
        memberDone_ = true;
      } else if (rc == Z_DATA_ERROR) {
        std::string msg = z_.msg ? z_.msg : "";
        // Only the message text tells a bad trailer from damaged compressed data; zlib returns
        // Z_DATA_ERROR for both.
        if (msg == "incorrect data check" || msg == "incorrect length check") {
          err = common::Error::New("gzip: invalid checksum");
        } else {
          err = common::Error::New("flate: corrupt input before offset " + std::to_string(z_.total_in));
        }
      } else if (rc == Z_MEM_ERROR) {
        err = common::Error::New("gzip: out of memory");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = common::Error::New("gzip: inflate failed");
      }
      if (err) {
        // Bytes decoded before the damage are handed out first.
        if (produced == 0) return fail(err);
        err_ = err;
      }
      // With nothing produced the loop runs again, because returning zero would tell the caller
      // that the stream has ended.
      if (produced > 0) return produced;
    }
  }

  common::Error Close() override { return {}; }

 private:
  size_t avail() const { return len_ - pos_; }

  std::unexpected<common::Error> fail(common::Error err) {
    err_ = err;
    return common::Fail(std::move(err));
  }

  // Makes at least want bytes available, unless the source ends first.
  common::Error fill(size_t want) {
    if (avail() >= want || srcEOF_) return {};
    // Unread bytes move to the front so that a header split between two source reads becomes
    // contiguous for checkHeader.
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, avail());
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < want && !srcEOF_) {
      auto n = src_->Read(in_.data() + len_, in_.size() - len_);
      if (!n) return n.error();
      if (*n == 0) srcEOF_ = true;
      len_ += *n;
    }
    return {};
  }

  common::Error checkHeader() const {
    // Bytes after a finished member are held to the same check: three stray bytes give unexpected
    // EOF, ten or more that aren't a header give invalid header.
    if (avail() < kGzipHeaderMin) return common::Error::New("unexpected EOF");
    const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return errInvalidHeader();
    return {};
  }

  fs::Reader* src_;
  std::string in_;
  size_t pos_ = 0, len_ = 0;
  bool srcEOF_ = false;
  z_stream z_{};
  bool zinit_ = false;
  bool memberDone_ = false;
  bool eof_ = false;
  common::Error err_;
};

}  // namespace

bool isGzip(std::string_view compressionType) { return compressionType.find("gzip") != std::string_view::npos; }

common::Result<std::string> Service::Compress(const file::models::CompressParams& p) const {
  auto plain = fs::ReadAll(*p.Buf);
  if (!plain) return common::Fail(plain.error());
  if (!isGzip(p.CompressionType)) return std::move(*plain);

  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  if (!c) return common::Fail(common::Error::New("gzip: cannot allocate compressor"));
  // The bound covers the worst case, so incompressible data fits as well; resize then cuts the
  // string to the real length.
  std::string out(libdeflate_gzip_compress_bound(c.get(), plain->size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), plain->data(), plain->size(), out.data(), out.size());
  if (n == 0) return common::Fail(common::Error::New("gzip: compression failed"));
  out.resize(n);
  return out;
}

common::Result<std::unique_ptr<fs::ReadCloser>> Service::Decompress(const file::models::DecompressParams& p) const {
  if (!isGzip(p.CompressionType)) return std::make_unique<PassThrough>(p.Buf);
  auto r = std::make_unique<GzipReader>(p.Buf);
  if (auto err = r->Start()) return common::Fail(err);
  return r;
}

}  // namespace stowd::compressor
