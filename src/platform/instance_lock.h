// Named single-instance locks: advisory `flock` locks on files in a private
// per-user folder ($XDG_RUNTIME_DIR/vorna/, else /tmp/vorna-<uid>/, mode 0700).
//
// A lock has three outcomes: created and held by us, already held elsewhere
// (another process, or another open of the same name in this process), or a
// failure. The kernel releases a lock when its holder exits, however it exits,
// so a crashed instance never blocks the next start.
//
// Thread-safety: NamedLock objects are independent; acquireNamedLock may be
// called from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace vorna::platform {

// A held lock; destroying it (or release()) gives the lock back.
class NamedLock {
 public:
  NamedLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

struct LockAttempt {
  std::unique_ptr<NamedLock> lock;  // set when we now hold it
  bool alreadyExists = false;       // held elsewhere; no lock
};

// The folder of the lock files: $XDG_RUNTIME_DIR/vorna when XDG_RUNTIME_DIR
// is an absolute path, else /tmp/vorna-<uid>. Created with mode 0700; an
// existing folder must be a real directory owned by this user (a folder that
// another user planted, or a symbolic link, is refused) and is narrowed to 0700.
Result<std::string> lockDirectory();

// Makes sure `dir` is a private folder of this user (the checks above).
Status ensurePrivateDirectory(const std::string& dir);

// Takes the lock `dir`/`name`.lock without waiting. `name` must be a plain
// file name (no "/", not "." or ".."); anything else is a programming error
// reported as a failure.
Result<LockAttempt> acquireNamedLock(const std::string& dir, const std::string& name);

}  // namespace vorna::platform
