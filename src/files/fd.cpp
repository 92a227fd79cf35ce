#include "files/fd.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorna::files {
namespace {

// Set once the kernel answers that it has no openat2 (before 5.6).
std::atomic<bool> noOpenat2{false};

}  // namespace

std::optional<Result<Fd>> openNoLinksAtOnce(const std::string& path, int flags, uint64_t resolve) {
  if (noOpenat2.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_NOFOLLOW | O_CLOEXEC));
  // O_TMPFILE holds O_DIRECTORY's bit: test it whole.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? 0644 : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | resolve;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return Result<Fd>(Fd(static_cast<int>(fd)));
  int e = errno;
  if (e == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  // A filter that does not know the call (EPERM), or a lookup the kernel
  // asks to retry: the caller walks the path itself.
  if (e == ENOSYS || e == EPERM || e == E2BIG || e == EAGAIN || e == EINTR) return std::nullopt;
  return Result<Fd>(fail(sysError("open " + path, e)));
}

Result<Fd> openRegularForRead(const std::string& path, struct stat& st, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return fail(sysError("open " + path));
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path));
  if (S_ISDIR(st.st_mode)) return fail(sysError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file", {}, EINVAL));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<Fd> openBeneathNoLinks(const std::string& realPath, int flags) {
  if (realPath.empty() || realPath[0] != '/') return fail(Error("open " + realPath + ": not absolute", {}, EINVAL));
  for (size_t i = 0; (i = realPath.find("..", i)) != std::string::npos; i += 2) {
    bool whole = realPath[i - 1] == '/' && (i + 2 == realPath.size() || realPath[i + 2] == '/');
    if (whole) return fail(Error("open " + realPath + ": not a clean path", {}, EINVAL));
  }
  // One call refuses every link on the way where the kernel offers it.
  if (auto once = openNoLinksAtOnce(realPath, flags)) return std::move(*once);
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sysError("open /"));
  size_t i = 1;
  while (i <= realPath.size()) {
    size_t j = realPath.find('/', i);
    if (j == std::string::npos) j = realPath.size();
    std::string comp = realPath.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    bool last = realPath.find_first_not_of('/', j) == std::string::npos;
    int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(dir.get(), comp.c_str(), f, 0644));
    // A link on the way fails here (ENOTDIR for a folder component, ELOOP
    // for the last one).
    if (!next) return fail(sysError("open " + realPath));
    dir = std::move(next);
    if (last) return dir;
  }
  // The root itself.
  return Fd(::open("/", flags | O_CLOEXEC));
}

Result<size_t> preadFull(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read"));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace vorna::files
