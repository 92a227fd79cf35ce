// A size-bounded log file with numbered backups (path.1 newest … path.N oldest).
// Thread-safe; the process-wide logger writes one whole line per call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace vorna::core {

class RotatingLogWriter : public log::Sink {
 public:
  static Result<std::shared_ptr<RotatingLogWriter>> newRotatingLogWriterWith(std::string path, int64_t maxBytes,
                                                                            int backups);
  ~RotatingLogWriter() override;

  Result<size_t> Write(std::string_view data);
  Status Close();
  void write(std::string_view line) override { (void)Write(line); }

 private:
  RotatingLogWriter(std::string path, int64_t maxBytes, int backups)
      : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups) {}
  Status open();
  Status rotate();

  std::mutex mu_;
  std::string path_;
  int64_t maxBytes_;
  int backups_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Cuts the file at `path` down to its newest `limit` bytes, starting after the
// first line feed of the kept part when one is in its first 4 KiB.
Result<int64_t> trimLogTail(const std::string& path, int64_t limit);

}  // namespace vorna::core
