/*
 * Provides path string helpers, whole-file reads and writes over raw POSIX calls, and an atomic
 * replace that writes a randomly named sibling file and renames it over the target. mkdirAll,
 * readFile, writeFile and writeFileAtomic assert first that they are not on an event-loop thread;
 * the stat-based checks do not.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/blocking.h"
#include "base/random.h"
#include "base/strings.h"

namespace vorna {

Status writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write"));
    }
    // A short write advances past what was written and loops for the rest.
    p += n;
    left -= size_t(n);
  }
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // "a//" and "/b" join as "a/b"; a lone "/" keeps its single slash, giving "/b".
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t i = 0;
  while (i < b.size() && b[i] == '/') i++;
  if (out != "/") out.push_back('/');
  out.append(b.substr(i));
  return out;
}

std::string dirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  // "a/b" gives "a", "/a" gives "/", and "a" gives ".".
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first, so "a/b//" gives "b", and "/" stays "/".
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(pos + 1));
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  assertMayBlock("mkdirAll");
  if (path.empty()) return {};
  if (isDir(path)) return {};
  std::string parent = dirName(path);
  // The recursion stops at "." or "/", which need no creating.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = mkdirAll(parent, mode); !st) return st;
  }
  // EEXIST is tolerated because another creator may win the race; the isDir check after it turns a
  // plain file in the way into ENOTDIR.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir " + path));
  if (!isDir(path)) return fail(Error("mkdir " + path + ": not a directory", {}, ENOTDIR));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  assertMayBlock("readFile");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  assertMayBlock("writeFile");
  // The umask masks open's mode, and the mode applies only to a new file, so the fchmod that
  // follows sets the mode explicitly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open " + path));
  ::fchmod(fd, mode);
  auto st = writeAll(fd, data);
  // A close failure is reported only when the write succeeded; otherwise the write error, prefixed
  // with the path, is returned.
  if (::close(fd) != 0 && st) return fail(sysError("close " + path));
  if (!st) return fail(st.error().wrap(path));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  assertMayBlock("writeFileAtomic");
  std::string dir = dirName(path);
  if (opts.createParents) {
    if (auto st = mkdirAll(dir, 0755); !st) return st;
  }
  int fd = -1;
  std::string tmp;
  // A clash of 64 random bits is practically impossible; a few tries cover
  // an EEXIST left by a crashed writer all the same.
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    auto r = randomHex(8);
    if (!r) return fail(r.error());
    // The temporary file sits in the target's folder, so the rename stays within one file system
    // and replaces the target in one step.
    tmp = joinPath(dir, "." + baseName(path) + "." + *r + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    if (fd < 0 && errno != EEXIST) return fail(sysError("open " + tmp));
  }
  // After four EEXIST clashes, the error for the last name tried is returned.
  if (fd < 0) return fail(sysError("open " + tmp));
  ::fchmod(fd, opts.mode);
  auto st = writeAll(fd, data);
  if (st && opts.sync && ::fsync(fd) != 0) st = fail(sysError("fsync " + tmp));
  if (::close(fd) != 0 && st) st = fail(sysError("close " + tmp));
  // Any write, fsync or close failure removes the temporary file and leaves the target as it was.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename " + tmp + " " + path);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (opts.sync) {
    // Syncing the folder persists the directory entry the rename changed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<std::string> absPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("invalid argument");
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(sysError("getwd"));
  return cleanPath(joinPath(buf, path));
}

Result<std::string> executableDir() {
  char buf[PATH_MAX];
  // readlink writes no NUL, so one byte is kept free and the terminator is set by hand.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sysError("readlink /proc/self/exe"));
  buf[n] = 0;
  return dirName(buf);
}

}  // namespace vorna
