// A logger whose records a test can read back, as text lines or, for the
// JSON format, as parsed records.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace testing_support {

class CapturedLog {
 public:
  enum class Format { Text, Json };

  // Every record from debug level up.
  explicit CapturedLog(Format format = Format::Text)
      : file_(std::tmpfile()),
        logger_(format == Format::Json ? common::Logger::Json(file_, common::Level::Debug)
                                       : common::Logger::Text(file_, common::Level::Debug)) {}
  ~CapturedLog() {
    logger_ = common::Logger();
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const common::Logger& Logger() const { return logger_; }

  // Everything written so far. Safe while other threads log: their writes
  // wait for the file's lock, and the reading ends at the end of the file,
  // where they go on.
  std::string Text() const {
    flockfile(file_);
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    funlockfile(file_);
    return out;
  }

  // Number of records holding every given fragment.
  int Count(std::initializer_list<std::string> fragments) const {
    std::istringstream in(Text());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
      n += all;
    }
    return n;
  }

  // The records of a JSON log, parsed.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The records without their time stamps, for exact comparison.
  std::vector<nlohmann::json> Stripped() const {
    auto records = Records();
    for (auto& r : records) r.erase("time");
    return records;
  }

 private:
  FILE* file_;
  common::Logger logger_;
};

}  // namespace testing_support
