/*
 * Wraps POSIX calls on single paths and turns errno into returned errors. Writing runs through
 * copyTo, which drains a Reader into writeAll: Append passes on its caller's source, while Concat
 * wraps each input in an FdReader. Slice instead hands out a SliceReader that keeps its own
 * descriptor and offset, so reading goes on after the call and lasts until Close or destruction.
 */
#include "stowd/app/internal/fs/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/os.h"

namespace stowd::fs {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Owns one descriptor for a scope, so each early return closes it. Copying is deleted because two
// owners would close the same number twice, and by then it could belong to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure, which the destructor cannot.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close failed, so that the destructor does not close the number a second
    // time.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One write may take fewer bytes than asked. The loop advances by what was taken: of 10 bytes with
// 4 written, data moves on by 4 and 6 remain. An interrupted call is repeated from the same place.
common::Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return OSError("write", path, errno);
    }
    data += w;
    n -= size_t(w);
  }
  return {};
}

// Copies src to the end of fd.
common::Error copyTo(int fd, const std::string& path, Reader& src) {
  // A chunk already in memory goes to the file in one write, with no pass
  // through the copy buffer.
  if (auto rest = src.Rest()) return writeAll(fd, rest->data(), rest->size(), path);
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return n.error();
    // Zero bytes means the end of the source, so a Reader must not return 0 just because nothing
    // is ready yet.
    if (*n == 0) return {};
    if (auto err = writeAll(fd, buf.data(), *n, path)) return err;
  }
}

// Borrows the descriptor and does not close it; in Concat the Fd declared before the reader
// outlives it and does that.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return common::Fail(OSError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Owns its descriptor and reads by explicit offset with pread, leaving the descriptor's own
// position unused. After Close, Read fails with EBADF and a further Close does nothing.
class SliceReader : public ReadCloser {
 public:
  SliceReader(int fd, std::string path, uint64_t start, uint64_t end)
      : fd_(fd), path_(std::move(path)), offset_(start), end_(end) {}
  ~SliceReader() override { (void)Close(); }  // a destructor has no one to report to

  common::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return common::Fail(OSError("read", path_, EBADF));
    if (offset_ >= end_) return size_t(0);
    // Keeps the read inside the range: for 100 to 250 and a 100-byte buffer, full reads return
    // 100, then 50, then 0.
    n = size_t(std::min<uint64_t>(n, end_ - offset_));
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, off_t(offset_));
      if (r >= 0) {
        offset_ += uint64_t(r);
        // Lets Remaining drop to 0 here: a range of 0 to 500 on a 300-byte file ends at 300
        // instead of promising 200 more bytes.
        if (r == 0) end_ = offset_;  // the file ends before the range does
        return size_t(r);
      }
      if (errno != EINTR) return common::Fail(OSError("read", path_, errno));
    }
  }

  // The min stops the unsigned subtraction from wrapping: offset 10 with end 4 gives 0, not a huge
  // number.
  std::optional<uint64_t> Remaining() const override { return end_ - std::min(offset_, end_); }

  common::Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return OSError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  uint64_t offset_;
  uint64_t end_;
};

}  // namespace

common::Result<file::models::FileInfo> File::Append(const std::string& path, Reader& source) const {
  if (auto err = MkdirAll(ParentDir(path))) return common::Fail(common::Error::Wrap("mkdir: %w", err));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return common::Fail(common::Error::Wrap("open file: %w", OSError("open", path, errno)));
  if (auto err = copyTo(fd.get(), path, source)) return common::Fail(common::Error::Wrap("copy: %w", err));
  // Measured on the open descriptor after the copy, so the size covers the whole file, earlier
  // content included.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Fail(common::Error::Wrap("stat: %w", OSError("stat", path, errno)));
  return file::models::FileInfo{uint64_t(st.st_size)};
}

common::Error File::Concat(const std::vector<std::string>& sources, const std::string& destination) const {
  if (sources.empty()) return {};
  // Kept in the destination's own folder because rename cannot move a file between filesystems.
  const std::string tmp = destination + ".tmp";
  if (auto err = MkdirAll(ParentDir(destination))) return common::Error::Wrap("mkdir: %w", err);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (out.get() < 0) return common::Error::Wrap("open tmp output: %w", OSError("open", tmp, errno));
  for (const auto& src : sources) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return common::Error::Prefix("open input " + src, OSError("open", src, errno));
    FdReader reader(in.get(), src);
    if (auto err = copyTo(out.get(), tmp, reader)) return common::Error::Prefix("concat " + src, err);
  }
  // Closed explicitly before the rename, since close can report a late write failure, and that
  // must stop the unfinished file from replacing the destination.
  if (out.close() != 0) return common::Error::Wrap("rename tmp -> output: %w", OSError("close", tmp, errno));
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return common::Error::Wrap("rename tmp -> output: %w", OSError("rename " + tmp, destination, errno));
  }
  return {};
}

common::Error File::Delete(const std::string& path) const {
  // remove also takes an empty folder; one with entries fails and the error is returned.
  if (::remove(path.c_str()) != 0 && !IsNotExist(errno)) {
    return common::Error::Wrap("delete: %w", OSError("remove", path, errno));
  }
  return {};
}

common::Result<bool> File::Exists(const std::string& path) const {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (IsNotExist(errno)) return false;
  return common::Fail(OSError("stat", path, errno));
}

common::Result<file::models::FileInfo> File::Stat(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (IsNotExist(errno)) return common::Fail(ErrFilenameNotFound);
    return common::Fail(common::Error::Wrap("stat: %w", OSError("stat", path, errno)));
  }
  return file::models::FileInfo{uint64_t(st.st_size)};
}

common::Result<bool> File::IsFile(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (IsNotExist(errno)) return common::Fail(ErrFilenameNotFound);
    return common::Fail(OSError("stat", path, errno));
  }
  // Anything but a folder counts as a file here, pipes and devices included; Slice is stricter.
  return !S_ISDIR(st.st_mode);
}

common::Error File::Move(const std::string& source, const std::string& destination) const {
  struct stat st {};
  // lstat looks at the link itself, so even a link to nothing can be moved. Checking first also
  // means that a missing source leaves no new destination folders behind.
  if (::lstat(source.c_str(), &st) != 0) {
    if (IsNotExist(errno)) return ErrFilenameNotFound;
    return OSError("lstat", source, errno);
  }
  if (auto err = MkdirAll(ParentDir(destination))) return err;
  if (::rename(source.c_str(), destination.c_str()) != 0) return OSError("rename " + source, destination, errno);
  return {};
}

common::Error File::Truncate(const std::string& path, uint64_t size) const {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  if (ec) return common::Error::New("truncate " + path + ": " + ec.message());
  return {};
}

common::Result<std::unique_ptr<ReadCloser>> File::Slice(const file::models::FileSliceParams& params) const {
  // Without O_NONBLOCK, opening a pipe would wait for a writer forever; on
  // a regular file the flag changes nothing.
  int fd = ::open(params.Filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message may change errno before IsNotExist looks at it.
    const int e = errno;
    auto err = OSError("open", params.Filename, e);
    // Gone since the caller looked (deleted or renamed meanwhile).
    if (IsNotExist(e)) err = common::Error::Mark(err, ErrFilenameNotFound);
    return common::Fail(err);
  }
  // The reader takes the descriptor before the checks below, so their error returns close it
  // through the destructor.
  auto slice = std::make_unique<SliceReader>(fd, params.Filename, params.Start, params.End);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Fail(OSError("stat", params.Filename, errno));
  // Judged on the open descriptor, not the path, so the answer holds for the very file that will
  // be read.
  if (!S_ISREG(st.st_mode)) return common::Fail(common::Error::Prefix(params.Filename, ErrNotRegularFile));
  return slice;
}

}  // namespace stowd::fs
