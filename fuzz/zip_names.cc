// The folder archive fed odd names: the input is a list of relative paths
// separated by NUL bytes ("/" nests, a path of odd length is a file holding its
// own path, else a folder). The tree is made in a scratch folder and zipped;
// the archive must open, and every entry must name something of the tree (no
// absolute or climbing names) with the same content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "stowd/app/internal/fs/folder.h"

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Makes the tree; failures (a file where a folder is wanted) leave it short.
void makeTree(const std::string& root, std::string_view input) {
  for (auto entry : split(input, '\0')) {
    std::string path = root;
    auto parts = split(entry, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
      auto part = parts[i].substr(0, 255);
      if (part.empty() || part == "." || part == "..") continue;
      path += "/" + std::string(part);
      bool last = i + 1 == parts.size();
      if (last && entry.size() % 2 == 1) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          [[maybe_unused]] auto n = ::write(fd, entry.data(), entry.size());
          ::close(fd);
        }
      } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        break;
      }
    }
  }
}

std::string fileContent(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

void checkArchive(const std::string& archive, const std::string& root) {
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) std::abort();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!raw) std::abort();
    std::string name(raw);
    if (name.empty() || name.front() == '/') std::abort();
    bool folder = name.back() == '/';
    std::string rel = folder ? name.substr(0, name.size() - 1) : name;
    for (auto part : split(rel, '/'))
      if (part.empty() || part == "." || part == "..") std::abort();
    struct stat st {};
    if (::lstat((root + "/" + rel).c_str(), &st) != 0) std::abort();
    if (folder != S_ISDIR(st.st_mode)) std::abort();
    if (folder) continue;
    zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (!zf) std::abort();
    std::string got;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(zf, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    zip_fclose(zf);
    if (got != fileContent(root + "/" + rel)) std::abort();
  }
  zip_discard(za);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = [] {
    auto dir = stdfs::temp_directory_path() / ("fuzz-zip-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(stdfs::temp_directory_path() / ("fuzz-zip-" + std::to_string(::getpid())), ec);
    });
    return dir.string();
  }();
  const std::string root = scratch + "/tree", archive = scratch + "/out.zip";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::remove(archive, ec);
  ::mkdir(root.c_str(), 0755);
  makeTree(root, std::string_view(reinterpret_cast<const char*>(data), size));
  // A failing walk still leaves a valid archive of what it visited.
  static_cast<void>(stowd::fs::Folder().Archive(archive, root));
  checkArchive(archive, root);
  return 0;
}
