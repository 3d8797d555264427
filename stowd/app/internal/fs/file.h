// Operations on single files by absolute path. Stateless; every failure is
// returned, nothing is logged here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "stowd/app/internal/file/layers.h"
#include "stowd/app/internal/file/models/models.h"
#include "stowd/app/internal/fs/reader.h"

namespace stowd::fs {

class File final : public file::FileFS, public file::DownloadFS, public file::UploadFS {
 public:
  // Appends the whole source to the file, creating it (0600: a partial
  // upload is nobody else's) and its folders (0755) when missing; returns
  // the size afterwards. Bytes written before a failure stay. Errors:
  // "mkdir: ", "open file: ", "copy: ", "stat: " prefixed.
  common::Result<file::models::FileInfo> Append(const std::string& path, Reader& source) const override;

  // Joins the sources, in order, into "<destination>.tmp" (0600) and renames
  // that over the destination. No sources: nothing happens. After a failure
  // the ".tmp" file is left behind and the destination is untouched.
  common::Error Concat(const std::vector<std::string>& sources, const std::string& destination) const override;

  // Removes the file; a missing file counts as removed.
  common::Error Delete(const std::string& path) const override;

  common::Result<bool> Exists(const std::string& path) const override;

  // Size of whatever the path names; ErrFilenameNotFound when nothing does.
  common::Result<file::models::FileInfo> Stat(const std::string& path) const override;

  // False for a folder; ErrFilenameNotFound when nothing is there.
  common::Result<bool> IsFile(const std::string& path) const override;

  // Renames a file or folder, replacing a file at the destination and
  // creating the destination's folders. ErrFilenameNotFound when the
  // source is missing.
  common::Error Move(const std::string& source, const std::string& destination) const override;

  // Cuts the file back to size bytes.
  common::Error Truncate(const std::string& path, uint64_t size) const override;
  // A stream of the bytes [Start, End) of the file, cut at its end. The
  // range is not validated here. ErrNotRegularFile for a pipe, socket or
  // device, which is never waited on; ErrFilenameNotFound (with the
  // system's message) when nothing is at the path.
  common::Result<std::unique_ptr<ReadCloser>> Slice(const file::models::FileSliceParams& params) const override;
};

}  // namespace stowd::fs
