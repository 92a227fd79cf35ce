/*
 * Implements single-instance locks as flock on files in a private per-user folder. lockDirectory
 * picks and checks the folder, acquireNamedLock opens the file and tries a non-blocking exclusive
 * lock, and NamedLock owns the descriptor that keeps the lock. "Held elsewhere" is a successful
 * LockAttempt with no lock.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace vorna::platform {

NamedLock::~NamedLock() { release(); }

void NamedLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the flock.
  ::close(fd_);
  fd_ = -1;
}

Status ensurePrivateDirectory(const std::string& dir) {
  // EEXIST is accepted here; the checks that follow decide whether an existing path is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("create lock directory " + dir));
  struct stat st {};
  // lstat rather than stat, so a symbolic link in place of the folder fails the directory check
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(sysError("inspect lock directory " + dir));
  if (!S_ISDIR(st.st_mode)) return fail("lock directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail("lock directory " + dir + " is not owned by this user");
  // chmod runs only when the permission bits differ from 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(sysError("restrict lock directory " + dir));
  }
  return {};
}

Result<std::string> lockDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (xdg && xdg[0] == '/') {
    dir = joinPath(xdg, "vorna");
  } else {
    dir = "/tmp/vorna-" + std::to_string(::geteuid());
  }
  if (auto st = ensurePrivateDirectory(dir); !st) return fail(st.error());
  return dir;
}

Result<LockAttempt> acquireNamedLock(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("invalid lock name " + name);
  }
  std::string path = joinPath(dir, name + ".lock");
  // O_NOFOLLOW makes open fail on a symbolic link at the lock path, so nothing is created at the
  // link's target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("open lock file " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("lock file " + path + " is not a regular file");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // Another holder is not an error: the descriptor is closed and alreadyExists is set with no
    // lock.
    if (err == EWOULDBLOCK) return LockAttempt{nullptr, true};
    return fail(sysError("lock " + path, err));
  }
  return LockAttempt{std::make_unique<NamedLock>(fd, path), false};
}

}  // namespace vorna::platform
