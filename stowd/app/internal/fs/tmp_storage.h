// A small keyed store: one compact JSON record per key, in the file
// "<basePath>/<key>.json". The server keeps its upload metadata here.
#pragma once

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace stowd::fs {

// Replaces the file at path with data: written to a temporary file in the
// same folder (created with its ancestors, 0700), flushed to disk unless
// durable is false, then renamed over path, so that a crash leaves the old
// record or the new one, never a torn one (not flushed: whole after the
// process dies, not necessarily after the machine does). The file gets mode
// 0600: upload records name their targets, which is nobody else's business.
common::Error WriteFileAtomic(const std::string& path, std::string_view data, bool durable = true);

// The whole file; nullopt when it does not exist.
common::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Removes path; a missing file is fine.
common::Error RemoveFile(const std::string& path);

// The names in dir that end with suffix, without it; none when dir does not
// exist.
common::Result<std::vector<std::string>> NamesWithSuffix(const std::string& dir, std::string_view suffix);

// Removes the temporary files that WriteFileAtomic leaves in dir when the
// process dies midway ("<name>.tmp-<uuid>"), for the names that isOurs
// accepts; the paths removed. The folder may be shared (the system's
// temporary folder): nothing else is touched.
common::Result<std::vector<std::string>> RemoveAtomicLeftovers(const std::string& dir,
                                                               const std::function<bool(std::string_view)>& isOurs);

// T converts to and from nlohmann::json (to_json / from_json).
template <class T>
class TMPStorage {
 public:
  explicit TMPStorage(std::string basePath) : basePath_(std::move(basePath)) {}

  common::Error Save(const std::string& key, const T& record, bool durable = true) const {
    std::string text;
    try {
      text = nlohmann::json(record).dump();  // refuses text that is not UTF-8
    } catch (const nlohmann::json::exception& e) {
      return common::Error::New(std::string("json: ") + e.what());
    }
    return WriteFileAtomic(entityPath(key), text, durable);
  }

  // nullopt when nothing was saved under key.
  common::Result<std::optional<T>> Load(const std::string& key) const {
    auto text = ReadFileIfExists(entityPath(key));
    if (!text) return common::Fail(text.error());
    if (!*text) return std::optional<T>();
    try {
      return std::optional<T>(nlohmann::json::parse(**text).template get<T>());
    } catch (const std::exception& e) {
      return common::Fail(common::Error::New(std::string("json: ") + e.what()));
    }
  }

  common::Error Delete(const std::string& key) const { return RemoveFile(entityPath(key)); }

  // Every key with a record.
  common::Result<std::vector<std::string>> Keys() const { return NamesWithSuffix(basePath_, ".json"); }

  // Removes the half-written records of keys that isKey accepts, left by a
  // process that died while saving; their paths.
  common::Result<std::vector<std::string>> RemoveLeftovers(const std::function<bool(std::string_view)>& isKey) const {
    return RemoveAtomicLeftovers(basePath_, [&](std::string_view name) {
      return name.ends_with(".json") && isKey(name.substr(0, name.size() - 5));
    });
  }

  std::string entityPath(const std::string& key) const {
    if (!basePath_.empty() && basePath_.back() == '/') return basePath_ + key + ".json";
    return basePath_ + "/" + key + ".json";
  }

 private:
  std::string basePath_;
};

}  // namespace stowd::fs
