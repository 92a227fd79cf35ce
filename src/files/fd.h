// An owned file descriptor and the open helpers of the file routes: regular
// files are opened without blocking on a FIFO and without following a link
// where the caller says so.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vorna::files {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens `path` for reading. The open never waits for a FIFO's writer; the
// result must be a regular file (EISDIR for a folder, EINVAL for anything
// else that is not regular). With `noFollow`, a link as the last component
// is refused (ELOOP). `st` receives the open file's status.
Result<Fd> openRegularForRead(const std::string& path, struct stat& st, bool noFollow = false);

// Opens `path` in one call that fails (ELOOP) on any link on the way, the
// last component included; O_NOFOLLOW and O_CLOEXEC are added. nullopt
// where the kernel offers no such call (or a filter refuses it): the caller
// then checks the path itself.
// `resolve`: further RESOLVE_* flags (RESOLVE_CACHED: a lookup that would
// have to wait for a disk or a network gives nullopt instead).
std::optional<Result<Fd>> openNoLinksAtOnce(const std::string& path, int flags, uint64_t resolve = 0);

// Opens a link-free absolute path, refusing any link on the way (in one call
// where the kernel offers it, else one component at a time; ELOOP or
// ENOTDIR): what a resolver checked cannot be swapped for a link
// between the check and the open. `flags` apply to the last component
// (O_NOFOLLOW and O_CLOEXEC are added).
Result<Fd> openBeneathNoLinks(const std::string& realPath, int flags);

// Reads up to n bytes at `off`, retrying short reads and EINTR; the count is
// short only at the end of the file.
Result<size_t> preadFull(int fd, char* buf, size_t n, int64_t off);

}  // namespace vorna::files
