#include "files/fd.h"

#include <cerrno>

namespace vorna::files {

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
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sysError("open /"));
  size_t i = 1;
  while (i <= realPath.size()) {
    size_t j = realPath.find('/', i);
    if (j == std::string::npos) j = realPath.size();
    std::string comp = realPath.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return fail(Error("open " + realPath + ": not a clean path", {}, EINVAL));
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
