// Records about single files that cross the filesystem layer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace stowd::file::models {

struct FileInfo {
  uint64_t CurrentSize = 0;
};

// The byte range [Start, End) of the file at the absolute path Filename.
struct FileSliceParams {
  std::string Filename;
  uint64_t Start = 0;
  uint64_t End = 0;
};

// Upload metadata, one JSON record per upload id: {"filename":...,"size":...}.
struct UploadMeta {
  std::string Filename;
  uint64_t Size = 0;
};

inline void to_json(nlohmann::json& j, const UploadMeta& m) { j = {{"filename", m.Filename}, {"size", m.Size}}; }
inline void from_json(const nlohmann::json& j, UploadMeta& m) {
  j.at("filename").get_to(m.Filename);
  const auto& size = j.at("size");
  // A negative or fractional size must not wrap into a huge one.
  if (!size.is_number_unsigned()) throw nlohmann::json::type_error::create(302, "size is not an unsigned number", &j);
  size.get_to(m.Size);
}

}  // namespace stowd::file::models
