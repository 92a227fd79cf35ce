/*
 * Replaces a file by renames, with functions injected through `FileReplaceOps` so that tests can
 * replace rename, sleep and the clock. `replaceFile` moves the existing target to a timestamped
 * backup, renames the temporary file into place, then deletes the backup, or renames it back if
 * the second rename fails. `renameFileWithRetry` repeats one rename with growing pauses.
 */
#include "core/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"

namespace vorna::core {

namespace {

Error renameError(const std::string& from, const std::string& to, int err) {
  return sysError(fmt::format("rename {} {}", from, to), err);
}

// `lstat` makes a symbolic link count as present even when its target does not exist.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

FileReplaceOps FileReplaceOps::system() {
  FileReplaceOps ops;
  ops.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.now = systemNow();
  return ops;
}

Status replaceFile(const std::string& tmpPath, const std::string& target) {
  return replaceFile(tmpPath, target, FileReplaceOps::system());
}

// The target's folder is created first so the renames have somewhere to land.
Status replaceFile(const std::string& tmpPath, const std::string& target, const FileReplaceOps& ops) {
  if (auto st = mkdirAll(dirName(target), 0755); !st) return st;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(ops.now().time_since_epoch()).count();
  // The backup name uses `ops.now()` in nanoseconds, so an injected clock gives a predictable
  // name.
  std::string backup = fmt::format("{}.old-{}", target, nanos);
  bool backedUp = false;
  if (exists(target)) {
    if (ops.rename(target, backup) != 0) return std::unexpected(renameError(target, backup, errno));
    backedUp = true;
  }
  if (ops.rename(tmpPath, target) != 0) {
    // errno is saved before the restoring rename, which could overwrite it.
    int err = errno;
    if (backedUp && exists(backup)) (void)ops.rename(backup, target);
    return std::unexpected(renameError(tmpPath, target, err));
  }
  // Deleting the backup is best effort; a failure here does not fail the call.
  if (backedUp && exists(backup)) (void)::unlink(backup.c_str());
  return {};
}

Status renameFileWithRetry(const std::string& from, const std::string& to) {
  return renameFileWithRetry(from, to, FileReplaceOps::system());
}

// Up to 40 attempts with pauses of 50, 75, 100 ms and so on. A pause follows even the last
// failure, so the pauses add up to 21.5 s. ENOENT stops at once because waiting cannot help.
Status renameFileWithRetry(const std::string& from, const std::string& to, const FileReplaceOps& ops) {
  constexpr int kAttempts = 40;
  Error last;
  for (int n = 0; n < kAttempts; ++n) {
    if (ops.rename(from, to) == 0) return {};
    int err = errno;
    last = renameError(from, to, err);
    if (err == ENOENT) return std::unexpected(last);  // nothing to wait for
    ops.sleep(std::chrono::milliseconds(50 + 25 * n));
  }
  return std::unexpected(last);
}

}  // namespace vorna::core
