// Records about folder entries that cross the filesystem layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace stowd::folder::models {

inline constexpr const char* kKindFile = "file";
inline constexpr const char* kKindFolder = "folder";

struct FolderItem {
  std::string Name;
  std::string Kind;  // "file" or "folder"
  int64_t Size = 0;  // bytes; 0 for folders
};

struct ItemWithModTime {
  std::string Name;
  std::chrono::system_clock::time_point ModTime;
};

}  // namespace stowd::folder::models
