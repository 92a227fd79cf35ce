/*
 * Carries out the file manager's create, rename, remove, copy, move and permission operations with
 * descriptor-relative system calls. Each public function opens the parent folder of its path once
 * (openParent) and then works on the last name under that descriptor. The tree walks (removeAt,
 * copyAt, chmodTree) go down with openat and O_NOFOLLOW or lstat-style checks, so a link in a tree
 * is handled as a link and not followed. A copy that creates or replaces a file, link or FIFO goes
 * through createThenReplace, which builds the entry under a random temporary name in the target's
 * folder and then renames it over the target. A move tries a no-replace rename first and copies
 * then removes only when the rename crosses file systems.
 */
#include "files/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "files/contained.h"
#include "files/fd.h"
#include "files/paths.h"
#include "files/work_journal.h"

namespace vorna::files {
namespace {

Error treeTooDeep(const std::string& shown) { return sysError(shown, ELOOP); }

// The names of a folder (without "." and ".."), sorted; the descriptor stays open.
Result<std::vector<std::string>> folderNames(int dirfd, const std::string& shown) {
  // The descriptor is duplicated because closedir closes the one it wraps, so the caller's
  // descriptor stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(sysError("open " + shown));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return fail(sysError("open " + shown));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so only a nonzero errno afterwards marks a
  // failure.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(sysError("readdirent " + shown, err));
  std::sort(names.begin(), names.end());
  return names;
}

Status removeAt(int dirfd, const std::string& name, const std::string& shown, int depth) {
  struct stat st {};
  // The entry is examined without following links, so a link, even one to a folder, takes the
  // unlink branch and its target stays. ENOENT means the entry is already gone, which counts as
  // removed.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("lstat " + shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(sysError("unlinkat " + shown));
    return {};
  }
  // depth counts levels below the starting entry. At kMaxTreeDepth the walk fails with ELOOP
  // instead of opening another descriptor.
  if (depth >= kMaxTreeDepth) return fail(treeTooDeep("unlinkat " + shown));
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return fail(sysError("open " + shown));
  }
  // first keeps only the earliest child failure. After a round with a failure no further round
  // runs.
  Status first;
  // A few rounds: entries created while we remove are taken by the next round.
  for (int round = 0; round < 3; round++) {
    auto names = folderNames(fd.get(), shown);
    if (!names) return fail(names.error());
    if (names->empty()) break;
    for (const auto& n : *names) {
      auto st2 = removeAt(fd.get(), n, shown + "/" + n, depth + 1);
      if (!st2 && first) first = st2;
    }
    if (!first) break;
  }
  // When a child could not be removed, the folder is usually not empty, so the child's error is
  // reported because it names the real cause. Otherwise the folder's own unlink error is reported.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!first) return first;
    return fail(sysError("unlinkat " + shown));
  }
  return {};
}

// copyAt skips names with this prefix, so a copy never picks up another transfer's temporary
// entries.
Result<std::string> transferTempName() {
  auto r = randomHex(8);
  if (!r) return fail(r.error());
  return std::string(kTransferTempPrefix) + *r;
}

Status copyBytes(int in, int out, const std::string& shown) {
  bool plain = false;
  while (!plain) {
    // With null offsets the kernel advances both file offsets, so when a fallback errno switches
    // to the read/write loop, that loop continues where this one stopped. A return of 0 means the
    // end of the input.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
      plain = true;
      break;
    }
    return fail(sysError("copy " + shown));
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + shown));
    }
    if (n == 0) return {};
    // write may take fewer bytes than asked, so it repeats until all n bytes of this chunk are
    // out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write " + shown));
      }
      off += w;
    }
  }
}

// Makes `make(tmp)` create an entry under a temporary name in `ddir`, then
// renames it over `dname` (replacing a file or link, never a folder).
template <class Make>
Status createThenReplace(int ddir, const std::string& dname, const std::string& shownDst, Make make) {
  struct stat ts {};
  bool existed = ::fstatat(ddir, dname.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0;
  // A folder at the target is refused before a temporary entry is made, because only a file, link
  // or FIFO is replaced.
  if (existed && S_ISDIR(ts.st_mode)) return fail(sysError("open " + shownDst, EISDIR));
  auto tmp = transferTempName();
  if (!tmp) return fail(tmp.error());
  WorkEntry work(joinPath(dirName(shownDst), *tmp));
  // On failure the temporary name is unlinked, so nothing is left beside the target.
  if (auto st = make(*tmp, existed); !st) {
    ::unlinkat(ddir, tmp->c_str(), 0);
    return st;
  }
  // Both names are in the same folder descriptor, so the target is replaced in one step. Readers
  // see either the old entry or the new one.
  if (::renameat(ddir, tmp->c_str(), ddir, dname.c_str()) != 0) {
    Error e = sysError("rename " + shownDst);
    ::unlinkat(ddir, tmp->c_str(), 0);
    return fail(e);
  }
  return {};
}

Status copyAt(int sdir, const std::string& sname, int ddir, const std::string& dname, const std::string& shownSrc,
              const std::string& shownDst, int depth) {
  struct stat st {};
  if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("lstat " + shownSrc));
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlinkat(sdir, sname.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(sysError("readlink " + shownSrc));
    // readlinkat adds no terminator, so the target is built from the returned length.
    std::string target(buf.data(), size_t(std::min<ssize_t>(n, ssize_t(buf.size()))));
    return createThenReplace(ddir, dname, shownDst, [&](const std::string& tmp, bool) -> Status {
      if (::symlinkat(target.c_str(), ddir, tmp.c_str()) != 0) return fail(sysError("symlink " + shownDst));
      return {};
    });
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxTreeDepth) return fail(treeTooDeep("copy " + shownSrc));
    // The folder is made with the source's permission bits. EEXIST is accepted only when the
    // existing entry is itself a folder, which merges the two trees.
    if (::mkdirat(ddir, dname.c_str(), st.st_mode & 0777) != 0) {
      if (errno != EEXIST) return fail(sysError("mkdir " + shownDst));
      struct stat ds {};
      // The destination is checked without following links, so a file or a link to a folder at the
      // destination is refused with ENOTDIR instead of being merged into.
      if (::fstatat(ddir, dname.c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(ds.st_mode))
        return fail(sysError("mkdir " + shownDst, ENOTDIR));
    }
    Fd s(::openat(sdir, sname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s) return fail(sysError("open " + shownSrc));
    Fd d(::openat(ddir, dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return fail(sysError("open " + shownDst));
    auto names = folderNames(s.get(), shownSrc);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      // Never copy a copy's own temporary files.
      if (hasPrefix(n, kTransferTempPrefix)) continue;
      auto r = copyAt(s.get(), n, d.get(), n, shownSrc + "/" + n, shownDst + "/" + n, depth + 1);
      // The first failing child stops the copy. Children already copied stay in place.
      if (!r) return r;
    }
    return {};
  }
  if (S_ISFIFO(st.st_mode)) {
    return createThenReplace(ddir, dname, shownDst, [&](const std::string& tmp, bool) -> Status {
      if (::mkfifoat(ddir, tmp.c_str(), st.st_mode & 0777) != 0) return fail(sysError("mkfifo " + shownDst));
      return {};
    });
  }
  // Sockets and device nodes are refused.
  if (!S_ISREG(st.st_mode)) return fail(Error("copy " + shownSrc + ": unsupported file type", {}, EINVAL));
  // O_NONBLOCK keeps the open from waiting if the entry was swapped for a FIFO after the lstat.
  // The fstat below then confirms that a regular file was opened.
  Fd in(::openat(sdir, sname.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(sysError("open " + shownSrc));
  struct stat is {};
  if (::fstat(in.get(), &is) != 0 || !S_ISREG(is.st_mode)) return fail(sysError("open " + shownSrc, EINVAL));
  return createThenReplace(ddir, dname, shownDst, [&](const std::string& tmp, bool existed) -> Status {
    // O_EXCL requires the temporary name to be new. The copy gets the source's permission bits.
    Fd out(::openat(ddir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, is.st_mode & 0777));
    if (!out) return fail(sysError("open " + shownDst));
    if (auto c = copyBytes(in.get(), out.get(), shownSrc); !c) return c;
    // Replacing a file that existed: its new content must be on disk before
    // the old one goes.
    if (existed && ::fsync(out.get()) != 0) return fail(sysError("sync " + shownDst));
    // close is checked because a deferred write error can surface only there.
    if (::close(out.release()) != 0) return fail(sysError("close " + shownDst));
    return {};
  });
}

struct Parent {
  Fd fd;
  std::string name;
};

// The parent path is opened normally, so links among its ancestors are followed. Only the last
// name is handled without following.
Result<Parent> openParent(const std::string& path) {
  Parent p;
  p.name = baseName(path);
  std::string dir = dirName(path);
  p.fd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p.fd) return fail(sysError("open " + dir));
  return p;
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single call. When the file system
  // lacks it, lstat and a plain rename are used instead.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(Error(std::string(kErrTargetExists) + baseName(to), {}, EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  // ENOTEMPTY also means the name is taken (a folder renamed onto a non-empty folder), so it gets
  // the same reply.
  if (err == EEXIST || err == ENOTEMPTY) return fail(Error(std::string(kErrTargetExists) + baseName(to), {}, EEXIST));
  return fail(sysError("rename " + from + " " + to, err));
}

}  // namespace

Status makeFolder(const std::string& path) {
  // An existing folder counts as success. A file at the path fails with the "创建目录失败" prefix.
  if (auto st = mkdirAll(path, 0755); !st) return fail(Error("创建目录失败: " + st.error().message(), {}, st.error().sysErrno()));
  return {};
}

Status touchFile(const std::string& path) {
  // O_EXCL refuses an existing name and keeps its content. O_NOFOLLOW refuses a link there.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    Error e = sysError("open " + path);
    return fail(Error("创建文件失败: " + e.message(), {}, e.sysErrno()));
  }
  return {};
}

Status renameEntry(const std::string& path, std::string_view newName) {
  // The name is trimmed first, so " b " targets "b" and "   " becomes empty and is refused. The
  // three-character view includes the NUL byte among the refused characters.
  std::string n = trimSpace(newName);
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("新名称无效");
  if (path == "/") return fail("重命名失败: " + sysError("rename /", EBUSY).message());
  std::string to = joinPath(dirName(path), n);
  // Renaming to the current name does nothing and succeeds.
  if (to == path) return {};
  auto st = renameNoReplace(path, to);
  if (!st) {
    if (st.error().sysErrno() == EEXIST) return fail(Error(std::string(kErrTargetExists) + n, {}, EEXIST));
    return fail(Error("重命名失败: " + st.error().message(), {}, st.error().sysErrno()));
  }
  return {};
}

Status removeTree(const std::string& path) {
  // An empty path is refused the same way as "/".
  if (path == "/" || path.empty()) return fail(Error("不能删除根目录", {}, EBUSY));
  auto parent = openParent(path);
  if (!parent) {
    // A parent that does not exist means the path is already gone.
    if (parent.error().notFound()) return {};
    return fail(parent.error());
  }
  return removeAt(parent->fd.get(), parent->name, path, 0);
}

Status checkTransfer(const std::string& src, const std::string& destDir) {
  if (src == "/") return fail(Error(std::string(kErrIntoItself), {}, EINVAL));
  // Real paths are taken of destDir and of src's parent, but not of src itself, so a src that is a
  // link is compared as a link.
  auto realDest = comparablePath(destDir, false);
  if (!realDest) return fail(realDest.error());
  auto realParent = comparablePath(dirName(src), false);
  if (!realParent) return fail(realParent.error());
  std::string realSrc = joinPath(*realParent, baseName(src));
  // Onto itself: for example, plain.txt moved into its own folder joins back to the same real
  // path.
  if (joinPath(*realDest, baseName(src)) == realSrc) return fail(Error(std::string(kErrIntoItself), {}, EINVAL));
  struct stat st {};
  // A folder source is refused when pathWithinRoot finds the destination related to it. Example:
  // sub moved to link-dir, a link to sub, resolves to sub itself.
  if (::lstat(realSrc.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && pathWithinRoot(realSrc, *realDest))
    return fail(Error(std::string(kErrIntoItself), {}, EINVAL));
  return {};
}

Status copyPath(const std::string& src, const std::string& target) {
  auto s = openParent(src);
  if (!s) return fail(s.error());
  auto d = openParent(target);
  if (!d) return fail(d.error());
  return copyAt(s->fd.get(), s->name, d->fd.get(), d->name, src, target, 0);
}

Status moveFile(const std::string& src, const std::string& target) {
  if (src == "/") return fail(Error(std::string(kErrIntoItself), {}, EINVAL));
  // Only EXDEV continues to the copy path. Success and every other failure are returned as they
  // are.
  auto st = renameNoReplace(src, target);
  if (st || st.error().sysErrno() != EXDEV) return st;
  // Another file system: copy beside the target, put it in place, then drop the source.
  struct stat ts {};
  // A taken target is refused before anything is copied.
  if (::lstat(target.c_str(), &ts) == 0) return fail(Error(std::string(kErrTargetExists) + baseName(target), {}, EEXIST));
  auto s = openParent(src);
  if (!s) return fail(s.error());
  auto d = openParent(target);
  if (!d) return fail(d.error());
  auto tmp = transferTempName();
  if (!tmp) return fail(tmp.error());
  std::string tmpPath = joinPath(dirName(target), *tmp);
  WorkEntry work(tmpPath);
  // The copy goes to a temporary name in the target's folder. A partial copy is removed when the
  // copy fails.
  if (auto c = copyAt(s->fd.get(), s->name, d->fd.get(), *tmp, src, tmpPath, 0); !c) {
    (void)removeAt(d->fd.get(), *tmp, tmpPath, 0);
    return c;
  }
  // The no-replace rename refuses a target that appeared while the copy ran.
  if (auto r = renameNoReplace(tmpPath, target); !r) {
    (void)removeAt(d->fd.get(), *tmp, tmpPath, 0);
    return r;
  }
  // The source is removed only after the copy is in place.
  return removeAt(s->fd.get(), s->name, src, 0);
}

std::optional<mode_t> parseMode(std::string_view text) {
  // The length cap refuses 13 or more digits. Leading zeros are allowed, so "000755" gives 0755.
  if (text.empty() || text.size() > 12) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + unsigned(c - '0');
  }
  // Values above 0777, such as "1777", are refused.
  if (v > 0777) return std::nullopt;
  return mode_t(v);
}

namespace {

struct Owner {
  // An id of -1 leaves that id unchanged in chown. set false skips chown entirely.
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  bool set = false;
};

bool allDigits(std::string_view s) {
  // Fewer than 10 digits keeps the value within a 32-bit id.
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Owner> parseOwner(const std::string& text) {
  Owner o;
  if (text.empty()) return o;
  o.set = true;
  auto colon = text.find(':');
  // "name" alone leaves the group at -1. ":group" changes only the group.
  std::string user = text.substr(0, colon);
  std::string group = colon == std::string::npos ? "" : text.substr(colon + 1);
  // One buffer serves both lookups. The uid is copied out before the group lookup reuses it.
  std::vector<char> buf(16384);
  if (!user.empty()) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    if (allDigits(user)) {
      // A numeric id is used as given, without looking it up.
      o.uid = uid_t(std::stoul(user));
    } else if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
      o.uid = res->pw_uid;
    } else {
      return fail("用户不存在: " + user);
    }
  }
  if (!group.empty()) {
    struct group gr {};
    struct group* res = nullptr;
    if (allDigits(group)) {
      o.gid = gid_t(std::stoul(group));
    } else if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &res) == 0 && res) {
      o.gid = res->gr_gid;
    } else {
      return fail("用户组不存在: " + group);
    }
  }
  return o;
}

// Applies owner and mode to an entry opened with O_PATH (never a link).
Status applyAt(int fd, const std::string& shown, mode_t mode, const Owner& o) {
  // With an empty path and AT_EMPTY_PATH the owner change applies to the descriptor's own entry.
  if (o.set && ::fchownat(fd, "", o.uid, o.gid, AT_EMPTY_PATH) != 0) return fail(sysError("chown " + shown));
  char proc[64];
  // fchmod does not accept O_PATH descriptors, so the mode is changed through the descriptor's
  // /proc entry, which names the same file.
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::chmod(proc, mode) != 0) return fail(sysError("chmod " + shown));
  return {};
}

void chmodTree(int fd, const std::string& shown, mode_t mode, const Owner& o, int depth, Status& first) {
  struct stat st {};
  // The descriptor was opened with O_PATH and O_NOFOLLOW, so a link shows up here as a link and is
  // skipped untouched.
  if (::fstat(fd, &st) != 0) return;  // unreadable: skipped
  if (S_ISLNK(st.st_mode)) return;
  if (auto r = applyAt(fd, shown, mode, o); !r && first) first = r;
  if (!S_ISDIR(st.st_mode)) return;
  // The deepest folder itself is changed, but its contents are not.
  if (depth >= kMaxTreeDepth) {
    if (first) first = fail(treeTooDeep("chmod " + shown));
    return;
  }
  // An O_PATH descriptor cannot be listed, so the folder is opened again readable through ".".
  Fd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;  // the walk cannot read it: its contents are skipped
  auto names = folderNames(dir.get(), shown);
  if (!names) return;
  for (const auto& n : *names) {
    // Children that cannot be opened are skipped silently. The walk goes on after a failure, which
    // lands only in first.
    Fd child(::openat(dir.get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    chmodTree(child.get(), shown + "/" + n, mode, o, depth + 1, first);
  }
}

}  // namespace

Status changeMode(const ChmodRequest& req) {
  auto owner = parseOwner(trimSpace(req.owner));
  if (!owner) return fail(Error("修改失败: " + owner.error().message()));
  // Recursion applies only to a folder. A file, or a request that is not recursive, uses the plain
  // calls below, which follow a link given as the path.
  if (req.recursive && isDir(req.path)) {
    // The root is opened without O_NOFOLLOW, so a link given as the path leads into its target
    // folder.
    Fd root(::open(req.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(Error("修改失败: " + sysError("open " + req.path).message()));
    Status first;
    chmodTree(root.get(), req.path, req.mode, *owner, 0, first);
    if (!first) return fail(Error("部分项目修改失败: " + first.error().message(), {}, first.error().sysErrno()));
    return {};
  }
  if (owner->set && ::chown(req.path.c_str(), owner->uid, owner->gid) != 0)
    return fail(Error("修改失败: " + sysError("chown " + req.path).message()));
  if (::chmod(req.path.c_str(), req.mode) != 0) return fail(Error("修改失败: " + sysError("chmod " + req.path).message()));
  return {};
}

}  // namespace vorna::files
