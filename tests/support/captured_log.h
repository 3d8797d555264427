// A logger whose lines a test can read back.
#pragma once

#include <cstdio>
#include <string>

#include "common/log.h"

namespace testing_support {

class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), logger_(common::Logger::Text(file_, common::Level::Debug)) {}
  ~CapturedLog() { std::fclose(file_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  const common::Logger& Logger() const { return logger_; }
  // Safe while other threads log: their writes wait for the file's lock,
  // and the reading ends at the end of the file, where they go on.
  std::string Text() {
    flockfile(file_);
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    funlockfile(file_);
    return out;
  }

 private:
  FILE* file_;
  common::Logger logger_;
};

}  // namespace testing_support
