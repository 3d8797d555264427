// gzip or nothing, chosen per chunk by a compression type text: any type
// that contains "gzip" (case-sensitive, so "x-gzip" counts and "GZIP" does
// not) selects gzip. Compression takes a whole chunk in memory at the default
// level; decompression streams, accepting several members in a row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "stowd/app/internal/fs/reader.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/codec.h"

namespace stowd::compressor {

bool isGzip(std::string_view compressionType);

// Stateless; safe for any number of threads.
class Service final : public file::DownloadCompressor, public file::UploadCompressor {
 public:
  // The whole stream, gzip-compressed or unchanged. Read errors are returned
  // unchanged.
  common::Result<std::string> Compress(const file::models::CompressParams& p) const override;
  bool Changes(const std::string& compressionType) const override { return isGzip(compressionType); }

  // A stream of the decompressed bytes. The gzip header is checked at once
  // ("gzip: invalid header"); damage further on ("gzip: invalid checksum",
  // "flate: corrupt input ...", "unexpected EOF") shows while reading.
  // Without gzip the source is read through and closing does nothing.
  common::Result<std::unique_ptr<fs::ReadCloser>> Decompress(const file::models::DecompressParams& p) const override;
};

}  // namespace stowd::compressor
