// Putting finished files in place without losing the old one, and renaming a
// file that another process may still hold for a moment.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vorna::core {

// The file-system calls the helpers make, replaceable in tests.
struct FileReplaceOps {
  // rename(2) semantics: 0 on success, -1 with errno set.
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  NowFn now;
  static FileReplaceOps system();
};

// Moves the finished temporary file `tmpPath` onto `target` (same file system).
// An existing target is first renamed to target + ".old-<unix nanoseconds>";
// when the final rename fails that backup is put back, so the target is never
// lost. On success the backup is removed. The caller removes `tmpPath` when
// this fails.
Status replaceFile(const std::string& tmpPath, const std::string& target);
Status replaceFile(const std::string& tmpPath, const std::string& target, const FileReplaceOps& ops);

// Up to 40 plain renames, pausing 50 ms + 25 ms × n after the n-th failure
// (counted from 0). A missing source fails at once.
Status renameFileWithRetry(const std::string& from, const std::string& to);
Status renameFileWithRetry(const std::string& from, const std::string& to, const FileReplaceOps& ops);

}  // namespace vorna::core
