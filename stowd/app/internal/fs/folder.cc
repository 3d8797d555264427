#include "stowd/app/internal/fs/folder.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "common/utf8.h"
#include "stowd/app/internal/fs/errors.h"
#include "stowd/app/internal/fs/os.h"

namespace stowd::fs {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The smallest valid zip: an end-of-central-directory record alone.
common::Error writeEmptyZip(const std::string& path) {
  static const unsigned char eocd[22] = {0x50, 0x4b, 0x05, 0x06};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return OSError("open", path, errno);
  bool ok = ::write(fd, eocd, sizeof eocd) == ssize_t(sizeof eocd);
  int e = errno;
  if (::close(fd) != 0 && ok) return OSError("close", path, errno);
  return ok ? common::Error() : OSError("write", path, e);
}

common::Error zipError(zip_t* za, std::string_view what) {
  return common::Error::New(std::string(what) + ": " + zip_strerror(za));
}

// Adds the entries of one archive walk to an open libzip archive.
class ArchiveWalk {
 public:
  ArchiveWalk(zip_t* za, const struct stat& archive, std::vector<std::string>* skipped, std::string leaveOut)
      : za_(za), archive_(archive), skipped_(skipped), leaveOut_(std::move(leaveOut)) {}

  // Visits every entry below dir, whose path relative to the walked folder
  // is rel ("" at the top).
  common::Error walkDir(const std::string& dir, const std::string& rel) {
    auto names = ReadDirNames(dir);
    if (!names) return names.error();
    for (const auto& name : *names) {
      if (rel.empty() && !leaveOut_.empty() && name == leaveOut_) continue;
      const std::string abs = joinPath(dir, name);
      // Zip names are UTF-8: an entry whose name is not cannot be stored
      // and is left out, with what is below it.
      if (!common::IsValidUtf8(name)) {
        if (skipped_) skipped_->push_back(abs);
        continue;
      }
      const std::string entry = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0) return OSError("lstat", abs, errno);
      if (st.st_dev == archive_.st_dev && st.st_ino == archive_.st_ino) continue;  // the archive being written
      if (S_ISDIR(st.st_mode)) {
        if (auto err = addFolder(entry, st)) return err;
        if (auto err = walkDir(abs, entry)) return err;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // A link to a file is archived with the file's content; a link to a
        // folder or to nothing is not followed.
        struct stat target {};
        if (::stat(abs.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        st = target;
      }
      if (!S_ISREG(st.st_mode)) continue;  // pipes, sockets, devices
      if (auto err = addFile(abs, entry, st)) return err;
    }
    return {};
  }

  size_t entries() const { return entries_; }

 private:
  common::Error addFolder(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return zipError(za_, "add folder " + name);
    ++entries_;
    return setDetails(zip_uint64_t(idx), name, st);
  }

  common::Error addFile(const std::string& abs, const std::string& name, const struct stat& st) {
    // The content is read when the archive is written; open it now so that
    // an unreadable file stops the walk here.
    int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OSError("open", abs, errno);
    ::close(fd);
    zip_source_t* src = zip_source_file(za_, abs.c_str(), 0, -1);
    if (src == nullptr) return zipError(za_, "open " + abs);
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return zipError(za_, "add file " + name);
    }
    ++entries_;
    if (zip_set_file_compression(za_, zip_uint64_t(idx), ZIP_CM_DEFLATE, 6) != 0) {
      return zipError(za_, "compression of " + name);
    }
    return setDetails(zip_uint64_t(idx), name, st);
  }

  common::Error setDetails(zip_uint64_t idx, const std::string& name, const struct stat& st) {
    if (zip_file_set_mtime(za_, idx, st.st_mtime, 0) != 0 ||
        zip_file_set_external_attributes(za_, idx, 0, ZIP_OPSYS_UNIX, zip_uint32_t(st.st_mode) << 16) != 0) {
      return zipError(za_, "details of " + name);
    }
    return {};
  }

  zip_t* za_;
  struct stat archive_;
  std::vector<std::string>* skipped_;
  std::string leaveOut_;
  size_t entries_ = 0;
};

}  // namespace

common::Result<std::vector<folder::models::FolderItem>> Folder::Content(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return common::Fail(ErrFolderIsNotFound);
  auto names = ReadDirNames(path);
  if (!names) return common::Fail(names.error());
  std::vector<folder::models::FolderItem> items;
  items.reserve(names->size());
  for (auto& name : *names) {
    if (name.front() == '.') continue;
    const std::string abs = joinPath(path, name);
    struct stat es {};
    if (::lstat(abs.c_str(), &es) != 0) return common::Fail(OSError("lstat", abs, errno));
    if (S_ISDIR(es.st_mode)) {
      items.push_back({std::move(name), folder::models::kKindFolder, 0});
    } else {
      items.push_back({std::move(name), folder::models::kKindFile, int64_t(es.st_size)});
    }
  }
  return items;
}

common::Result<std::vector<folder::models::ItemWithModTime>> Folder::ContentModTime(const std::string& path) const {
  auto names = ReadDirNames(path);
  if (!names) return common::Fail(names.error());
  std::vector<folder::models::ItemWithModTime> items;
  items.reserve(names->size());
  for (auto& name : *names) {
    const std::string abs = joinPath(path, name);
    struct stat es {};
    if (::lstat(abs.c_str(), &es) != 0) return common::Fail(OSError("lstat", abs, errno));
    items.push_back({std::move(name), modTime(es)});
  }
  return items;
}

namespace {
common::Error createFolder(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ErrFolderAlreadyExists;
  if (errno != ENOENT) return OSError("stat", path, errno);
  return MkdirAll(path, mode);
}
}  // namespace

common::Error Folder::Create(const std::string& path) const { return createFolder(path, 0755); }

common::Error Folder::CreatePrivate(const std::string& path) const { return createFolder(path, kPrivateDirMode); }

common::Error Folder::Delete(const std::string& path) const {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && !IsNotExist(ec.value())) return OSError("remove", path, ec.value());
  return {};
}

common::Error Folder::Archive(const std::string& archivePath, const std::string& folderPath,
                              std::vector<std::string>* skipped, const std::string& leaveOut) const {
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return OSError("open", archivePath, errno);
  struct stat archive {};
  const bool statOK = ::fstat(fd, &archive) == 0;
  const int statErr = errno;
  ::close(fd);
  if (!statOK) return OSError("stat", archivePath, statErr);

  int zerr = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    common::Error err = common::Error::New("open zip " + archivePath + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }

  ArchiveWalk walk(za, archive, skipped, leaveOut);
  common::Error walkErr;
  // The folder itself may be reached through a link (a disk can be one);
  // only links below it are not followed.
  struct stat top {};
  if (::stat(folderPath.c_str(), &top) != 0) {
    walkErr = OSError("stat", folderPath, errno);
  } else if (S_ISDIR(top.st_mode)) {
    walkErr = walk.walkDir(folderPath, "");
  }

  // libzip writes the archive here: into a temporary file beside it, renamed
  // over it at the end. With no entries it removes the file instead.
  common::Error closeErr;
  if (zip_close(za) != 0) {
    closeErr = zipError(za, "write zip " + archivePath);
    zip_discard(za);
  }
  if (walk.entries() == 0 || closeErr) {
    if (auto err = writeEmptyZip(archivePath); err && !closeErr) closeErr = err;
  }
  return walkErr ? walkErr : closeErr;
}

}  // namespace stowd::fs
