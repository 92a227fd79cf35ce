/*
 * Carries out copy and move requests for the file API. apiFileTransfer validates the JSON body,
 * then, under one process-wide mutex, runs fileTransferOne for each source path and tallies
 * success, skipped and failed results. fileTransferOne resolves the target and applies the
 * conflict policy: skip it, keep both under a unique name, or replace. It then chooses between a
 * plain rename, an exclusive copy with verification, a folder merge, and a staged install. Staged
 * installs copy into a fresh folder beside the target and swap in through replacePath, which parks
 * the old target under a backup name. Renames and tree removal go through TransferOps, so tests
 * can substitute them.
 */
#include "files/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "files/ops.h"
#include "files/paths.h"
#include "files/uploads.h"
#include "files/work_journal.h"

namespace vorna::files {

namespace {

// A function-local static, so the mutex exists from its first use and is shared by every
// apiFileTransfer call.
std::mutex& transferLock() {
  static std::mutex mu;
  return mu;
}

std::string sysText(int err) { return errnoText(err); }

// Lists the entries other than . and .., sorted so that copy and verify walk the tree in the same
// order.
Result<std::vector<std::string>> dirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError("open " + dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status copyFileData(const std::string& src, const std::string& dst, mode_t perm) {
  // O_NOFOLLOW makes the open fail if the path is a symlink at open time. O_NONBLOCK keeps open
  // from waiting should the path be a fifo.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return fail(sysError("open " + src));
  // O_EXCL makes the copy fail rather than overwrite an existing destination. perm, reduced by the
  // umask, applies only because the file is created here.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
  if (out < 0) {
    Error e = sysError("open " + dst);
    ::close(in);
    return fail(e);
  }
  // A 1 MiB buffer. The inner loop finishes short writes, and EINTR retries both read and write.
  std::vector<char> buf(1 << 20);
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(sysError("read " + src));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out, buf.data() + off, size_t(n - off));
      if (m < 0) {
        if (errno == EINTR) continue;
        st = fail(sysError("write " + dst));
        break;
      }
      off += m;
    }
    if (!st) break;
  }
  ::close(in);
  // A close error on the output is reported only when nothing failed earlier, because a failed
  // close can mean the data never reached the file.
  if (::close(out) != 0 && st) st = fail(sysError("close " + dst));
  return st;
}

// Copies recursively without following links. Every destination is created exclusively, so mkdir
// and O_EXCL fail when the path already exists. The copy stops at the first failure and leaves
// whatever was copied so far.
Status exclusiveCopy(const std::string& src, const std::string& dst, int depth = 0) {
  if (depth > kMaxTreeDepth) return fail("directory tree too deep");
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail(sysError("lstat " + src));
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return fail(sysError("readlink " + src));
    // readlink does not NUL-terminate, so the string is cut to the returned length before symlink
    // uses it.
    target.resize(size_t(n));
    if (::symlink(target.c_str(), dst.c_str()) != 0) return fail(sysError("symlink " + dst));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // The folder takes the source's permission bits, reduced by the umask, before its children are
    // copied.
    if (::mkdir(dst.c_str(), st.st_mode & 0777) != 0) return fail(sysError("mkdir " + dst));
    auto names = dirNames(src);
    if (!names) return fail(names.error());
    for (const auto& n : *names)
      if (auto s = exclusiveCopy(joinPath(src, n), joinPath(dst, n), depth + 1); !s) return s;
    return {};
  }
  // Devices, fifos and sockets are refused.
  if (!S_ISREG(st.st_mode)) return fail("unsupported file type: " + src);
  return copyFileData(src, dst, st.st_mode & 0777);
}

// Checks structure, not content. It requires matching types, equal link targets, the same entry
// count in each folder, and equal sizes for regular files.
Status verifyCopy(const std::string& src, const std::string& dst, int depth = 0) {
  if (depth > kMaxTreeDepth) return fail("directory tree too deep");
  struct stat a {}, b {};
  if (::lstat(src.c_str(), &a) != 0) return fail(sysError("lstat " + src));
  if (::lstat(dst.c_str(), &b) != 0) return fail(sysError("lstat " + dst));
  if (S_ISLNK(a.st_mode) || S_ISLNK(b.st_mode)) {
    if (!(S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode))) return fail("source and destination types differ");
    char x[4096], y[4096];
    ssize_t nx = ::readlink(src.c_str(), x, sizeof x), ny = ::readlink(dst.c_str(), y, sizeof y);
    if (nx < 0 || ny < 0 || std::string_view(x, size_t(nx)) != std::string_view(y, size_t(ny)))
      return fail("symlink targets differ");
    return {};
  }
  if (S_ISDIR(a.st_mode) != S_ISDIR(b.st_mode)) return fail("source and destination types differ");
  if (S_ISDIR(a.st_mode)) {
    auto na = dirNames(src);
    if (!na) return fail(na.error());
    auto nb = dirNames(dst);
    if (!nb) return fail(nb.error());
    // Counts are compared first. Each source name is then looked up in the copy, so a missing name
    // fails at its lstat.
    if (na->size() != nb->size()) return fail("directory entry count mismatch");
    for (const auto& n : *na)
      if (auto s = verifyCopy(joinPath(src, n), joinPath(dst, n), depth + 1); !s) return s;
    return {};
  }
  if (a.st_size != b.st_size) return fail("file size mismatch");
  return {};
}

std::string backupName(const std::string& target) {
  auto h = randomHex(8);
  // Falls back to the process id when no random hex is available.
  return target + ".vorna-backup-" + (h ? *h : std::to_string(::getpid()));
}

// Puts `fresh` in place of `target`, keeping the old one aside until then.
Status replacePath(const std::string& fresh, const std::string& target, const TransferOps& ops) {
  struct stat st {};
  // With no target in place, a plain rename is enough.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("lstat " + target));
    return ops.rename(fresh, target);
  }
  // The old target moves aside and the fresh one takes its name. If that rename fails, the backup
  // is renamed back.
  std::string backup = backupName(target);
  if (auto s = ops.rename(target, backup); !s) return s;
  if (auto s = ops.rename(fresh, target); !s) {
    (void)ops.rename(backup, target);
    return s;
  }
  (void)removeTree(backup);
  return {};
}

Status verifiedInstall(const std::string& src, const std::string& target, bool replacing, const TransferOps& ops) {
  std::string parent = dirName(target);
  std::string staging;
  WorkEntry work;
  // Makes up to 16 tries for a new 0700 staging folder in the target's parent, named with at most
  // 12 digits. Only EEXIST causes a retry; a failed random read falls back to pid * 7919 + i.
  for (int i = 0; i < 16 && staging.empty(); ++i) {
    uint64_t n = 0;
    if (!randomBytes(&n, sizeof n)) n = uint64_t(::getpid()) * 7919u + uint64_t(i);
    std::string cand = joinPath(parent, std::string(kTransferTempPrefix) + std::to_string(n % 1000000000000ull));
    if (::mkdir(cand.c_str(), 0700) == 0) {
      staging = cand;
      work = WorkEntry(staging);
    } else if (errno != EEXIST) return fail(sysError("mkdir " + cand));
  }
  if (staging.empty()) return fail("cannot create a staging folder");
  // The staged copy carries the target's base name, so the final rename only changes its folder.
  std::string staged = joinPath(staging, baseName(target));
  Status st = exclusiveCopy(src, staged);
  if (st) st = verifyCopy(src, staged);
  // When not replacing, the rename must not overwrite; TransferOps::system uses RENAME_NOREPLACE
  // for this.
  if (st) st = replacing ? replacePath(staged, target, ops) : ops.rename(staged, target);
  (void)removeTree(staging);
  return st;
}

// Merges a source folder into an existing one. New names are copied in and verified, a subfolder
// meeting a subfolder recurses, and any other clash is replaced through verifiedInstall.
Status mergeInto(const std::string& src, const std::string& dst, const TransferOps& ops, int depth = 0) {
  if (depth > kMaxTreeDepth) return fail("directory tree too deep");
  struct stat a {}, b {};
  if (::lstat(src.c_str(), &a) != 0) return fail(sysError("lstat " + src));
  // A link or non-folder source is not merged but installed over dst.
  if (S_ISLNK(a.st_mode) || !S_ISDIR(a.st_mode)) return verifiedInstall(src, dst, true, ops);
  if (::lstat(dst.c_str(), &b) != 0 || S_ISLNK(b.st_mode) || !S_ISDIR(b.st_mode))
    return fail("cannot merge a directory onto a non-directory target");
  auto names = dirNames(src);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    std::string s = joinPath(src, n), t = joinPath(dst, n);
    struct stat ss {}, ts {};
    if (::lstat(s.c_str(), &ss) != 0) return fail(sysError("lstat " + s));
    if (::lstat(t.c_str(), &ts) != 0) {
      if (errno != ENOENT) return fail(sysError("lstat " + t));
      if (auto st = exclusiveCopy(s, t); !st) return st;
      if (auto st = verifyCopy(s, t); !st) {
        (void)removeTree(t);
        return st;
      }
      continue;
    }
    if (S_ISDIR(ss.st_mode) && S_ISDIR(ts.st_mode)) {
      if (auto st = mergeInto(s, t, ops, depth + 1); !st) return st;
      continue;
    }
    if (auto st = verifiedInstall(s, t, true, ops); !st) return st;
  }
  return {};
}

// True when `dest` is `src` or lies below it (both in comparable form).
bool isWithin(const std::string& src, const std::string& dest) {
  if (dest == src) return true;
  // The trailing slash keeps /a/bc from counting as inside /a. The root path already ends with
  // one.
  std::string prefix = src == "/" ? "/" : src + "/";
  return dest.starts_with(prefix);
}

}  // namespace

// Optional fields are left out when empty or false; source and success are always present.
Json TransferResult::toJson() const {
  Json j = Json::object();
  j["source"] = source;
  if (!destination.empty()) j["destination"] = destination;
  if (!action.empty()) j["action"] = action;
  j["success"] = success;
  if (skipped) j["skipped"] = true;
  if (!warning.empty()) j["warning"] = warning;
  if (!error.empty()) j["error"] = error;
  return j;
}

TransferOps TransferOps::system() {
  TransferOps ops;
  // RENAME_NOREPLACE makes the rename fail instead of overwriting. renameat2 also fails across
  // filesystems, and fileTransferOne then falls back to copying.
  ops.rename = [](const std::string& from, const std::string& to) -> Status {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      return fail(sysError("rename " + from + " " + to));
    return {};
  };
  ops.removeAll = [](const std::string& p) { return removeTree(p); };
  return ops;
}

TransferResult fileTransferOne(const std::string& operation, const std::string& conflict, const std::string& rawSource,
                               const std::string& destDir, const TransferOps& ops) {
  TransferResult r;
  r.source = rawSource;
  auto failWith = [&](std::string msg) {
    r.error = std::move(msg);
    r.success = false;
    return r;
  };
  // The raw source is normalized to a clean absolute path, and any error reports that path's
  // message.
  auto src = cleanAbsPath(rawSource);
  if (!src) return failWith(src.error().message());
  struct stat sst {};
  // lstat treats a link source as the link itself, not its target.
  if (::lstat(src->c_str(), &sst) != 0) return failWith("source does not exist or cannot be read: " + sysText(errno));
  if (*src == "/") return failWith("moving or copying a filesystem root is not supported");
  bool srcDir = S_ISDIR(sst.st_mode);
  // Only a folder source needs the into-itself check, because copying /a into /a/b would recurse
  // into its own copy.
  if (srcDir) {
    auto a = comparablePath(*src, false);
    auto b = comparablePath(destDir, false);
    if (!a) return failWith("cannot validate destination: " + a.error().message());
    if (!b) return failWith("cannot validate destination: " + b.error().message());
    if (isWithin(*a, *b)) return failWith(std::string(kErrIntoItself));
  }
  std::string target = joinPath(destDir, baseName(*src));
  r.destination = target;
  auto skip = [&] {
    r.action = "skipped";
    r.skipped = true;
    r.success = false;
    return r;
  };
  {
    auto a = comparablePath(*src, true);
    auto b = comparablePath(target, true);
    // Source and target are the same path when the source already lies in destDir. That is skipped
    // unless this is a copy with keep, which makes a renamed duplicate below.
    if (a && b && *a == *b && !(operation == "copy" && conflict == "keep")) return skip();
  }
  struct stat tst {};
  // errno is read only when lstat failed, and anything other than ENOENT is an error.
  bool exists = ::lstat(target.c_str(), &tst) == 0;
  if (!exists && errno != ENOENT) return failWith("cannot inspect destination: " + sysText(errno));
  bool replacing = false;
  if (exists) {
    if (conflict == "keep") {
      // keep writes beside the existing entry under a unique name from uniqueUploadTarget, so
      // nothing is replaced.
      auto u = uniqueUploadTarget(target);
      if (!u) return failWith("cannot create a unique destination: " + u.error().message());
      target = *u;
      r.destination = target;
    } else if (conflict == "skip") {
      return skip();
    } else {
      replacing = true;
    }
  }
  if (replacing) {
    // Replacing a folder that holds the source would throw the source away
    // with the old target.
    auto a = comparablePath(*src, false);
    auto t = comparablePath(target, false);
    if (a && t && isWithin(*t, *a)) return failWith("cannot replace a destination that contains the source");
  }
  // A folder replacing a folder is merged, not swapped.
  if (replacing && srcDir) {
    // The target is checked again before merging, because a link or non-folder target cannot take
    // a merge.
    if (::lstat(target.c_str(), &tst) != 0) return failWith("cannot inspect destination: " + sysText(errno));
    if (!S_ISDIR(tst.st_mode) || S_ISLNK(tst.st_mode))
      return failWith("cannot merge a directory onto a non-directory target");
    if (auto st = mergeInto(*src, target, ops); !st) return failWith(st.error().message());
    if (operation == "move") {
      // A move whose source cannot be removed still succeeds, with a warning, since the data is
      // already at the destination.
      if (auto rm = ops.removeAll(*src); !rm)
        r.warning = "destination was merged successfully, but the source could not be removed: " + rm.error().message();
    }
    r.action = "merged";
    r.success = true;
    return r;
  }
  if (operation == "copy") {
    if (replacing) {
      if (auto st = verifiedInstall(*src, target, true, ops); !st) return failWith(st.error().message());
      r.action = "replaced";
    } else {
      // With no existing target, the copy goes straight to the target name and is removed if
      // verification fails.
      if (auto st = exclusiveCopy(*src, target); !st) return failWith("copy failed: " + st.error().message());
      if (auto st = verifyCopy(*src, target); !st) {
        (void)removeTree(target);
        return failWith("copy verification failed: " + st.error().message());
      }
      r.action = "copied";
    }
    r.success = true;
    return r;
  }
  // "move" and "auto".
  if (!replacing) {
    // A rename that fails for any reason, such as across filesystems, falls through to a staged
    // copy.
    if (ops.rename(*src, target)) {
      r.action = "moved";
      r.success = true;
      return r;
    }
  }
  if (auto st = verifiedInstall(*src, target, replacing, ops); !st) return failWith("move copy failed: " + st.error().message());
  if (operation == "move") {
    if (auto rm = ops.removeAll(*src); !rm)
      r.warning = "destination was copied successfully, but the source could not be removed: " + rm.error().message();
  }
  // A move whose source removal failed reports copied, since the source still exists. Otherwise it
  // reports replaced or copied.
  r.action = !r.warning.empty() ? "copied" : replacing ? "replaced" : "copied";
  r.success = true;
  return r;
}

void apiFileTransfer(http::ResponseWriter& w, http::Request& r, const TransferOps* opsIn) {
  TransferOps sys = TransferOps::system();
  // A null opsIn uses the system ops built for this call.
  const TransferOps& ops = opsIn ? *opsIn : sys;
  core::JSONBodyRules rules;
  rules.limit = 1 << 20;
  auto b = core::readJSONBody(r, rules);
  if (!b) return core::replyBodyError(w, b.error(), "invalid request body");
  std::string operation, conflict, destText;
  std::vector<std::string> paths;
  if (!readString(*b, "operation", operation) || !readString(*b, "conflict", conflict) ||
      !readStringList(*b, "paths", paths) || !readString(*b, "dest_dir", destText))
    return core::jsonError(w, "invalid request body", 400);
  // auto moves by rename when it can. When it has to copy, it never removes the source.
  if (operation.empty()) operation = "auto";
  if (operation != "copy" && operation != "move" && operation != "auto")
    return core::jsonError(w, "invalid transfer operation", 400);
  if (conflict.empty()) conflict = "skip";
  if (conflict != "skip" && conflict != "keep" && conflict != "replace")
    return core::jsonError(w, "invalid conflict policy", 400);
  if (paths.empty()) return core::jsonError(w, "no source paths", 400);
  auto dest = cleanAbsPath(destText);
  if (!dest) return core::jsonError(w, dest.error().message(), 400);
  if (!isDir(*dest)) return core::jsonError(w, "destination is not a directory", 400);

  Json data = Json::object();
  {
    // All paths of this request run under the shared lock, so transfers from other requests wait
    // their turn. jsonOK runs only after this scope ends.
    std::lock_guard lk(transferLock());
    Json results = Json::array();
    int ok = 0, skipped = 0, failed = 0;
    for (const auto& p : paths) {
      auto res = fileTransferOne(operation, conflict, p, *dest, ops);
      // A result counts as skipped only when it did not succeed; every other result counts as
      // failed.
      if (res.success) ++ok;
      else if (res.skipped) ++skipped;
      else ++failed;
      results.push_back(res.toJson());
    }
    data["results"] = std::move(results);
    data["success_count"] = ok;
    data["skipped_count"] = skipped;
    data["failed_count"] = failed;
  }
  core::jsonOK(w, data);
}

}  // namespace vorna::files
