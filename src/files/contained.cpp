/*
 * Resolves a path taken from a request against a root folder in two stages. First,
 * shareResolvePath cleans it lexically so that it stays below the root. Then resolvePathLinksDepth
 * walks the real file system component by component, following each link with lstat and readlink,
 * and shareResolveExistingPath checks the real result against the real root. shareOpenExisting
 * first tries one open that refuses any link; when that gives nullopt for any reason, it falls
 * back to the full walk followed by openBeneathNoLinks. shareOpenCachedRegular succeeds only when
 * the kernel's caches can answer every step. Nothing is kept between calls.
 */
#include "files/contained.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "files/paths.h"

namespace vorna::files {
namespace {

// Builds an Error whose two arguments hold the same text, so callers and tests can compare
// message() with the kErr constants.
Error kindError(std::string_view text) { return Error(std::string(text), std::string(text)); }

// Splits at '/' and drops empty components and "." but keeps "..": "/a//./b/.." gives a, b, "..".
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs up to i == size so the last component, which has no trailing slash, is emitted
  // too.
  for (size_t i = 0; i <= p.size(); i++) {
    if (i == p.size() || p[i] == '/') {
      std::string_view c = p.substr(start, i - start);
      if (!c.empty() && c != ".") out.emplace_back(c);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Compares strings only, so both sides must already be clean. The separator test at root.size()
// keeps /srv/rx out of /srv/r, while /srv/r/..x stays in.
bool pathWithinRoot(std::string_view root, std::string_view target) {
  if (root.empty() || target.empty() || root[0] != '/' || target[0] != '/') return false;
  if (target == root) return true;
  // Every absolute target lies under "/". The general test below would wrongly demand a second
  // slash after it.
  if (root == "/") return true;
  return target.size() > root.size() && target.substr(0, root.size()) == root && target[root.size()] == '/';
}

// Backslashes become slashes and the text is cleaned as if absolute, so ".." stops at the top. For
// example, "x/../../../etc/passwd" cleans to "/etc/passwd", loses its slash, and joins as
// root/etc/passwd.
Result<std::string> shareResolvePath(const std::string& root, std::string_view rel) {
  std::string p = replaceAll(rel, "\\", "/");
  std::string cleaned = cleanPath("/" + p);
  // With the slash gone the path is relative; an empty result names the root itself.
  if (!cleaned.empty() && cleaned[0] == '/') cleaned.erase(0, 1);
  // Refused before the root is looked at, so a forbidden path fails the same way even under a root
  // that does not exist.
  if (pathContainsVornaInternalEntry(cleaned)) return fail(kindError(kErrPathForbidden));
  if (cleaned.find('\0') != std::string::npos || root.find('\0') != std::string::npos || root.empty())
    return fail(kindError(kErrPathInvalid));
  auto absRoot = absPath(root);
  if (!absRoot) return fail(kindError(kErrPathInvalid));
  auto joined = absPath(cleaned.empty() ? *absRoot : joinPath(*absRoot, cleaned));
  if (!joined) return fail(kindError(kErrPathInvalid));
  if (!pathWithinRoot(*absRoot, *joined)) return fail(kindError(kErrPathOutside));
  return *joined;
}

// depth counts links across the whole resolution: each followed link restarts the walk on the
// rewritten path with depth + 1. For a chain of 256 links, the final call arrives with depth 256
// and fails here.
Result<std::string> resolvePathLinksDepth(const std::string& path, int depth) {
  if (depth >= kMaxLinkDepth) return fail(kindError(kErrTooManyLinks));
  if (path.find('\0') != std::string::npos) return fail(Error("lstat: " + errnoText(EINVAL), {}, EINVAL));
  auto abs = absPath(path);
  if (!abs) return fail(abs.error());
  // Walks from "/"; cur always holds a prefix already shown to be a folder or regular file that is
  // no link.
  std::vector<std::string> comps = components(*abs);
  std::string cur = "/";
  for (size_t i = 0; i < comps.size(); i++) {
    const std::string& c = comps[i];
    // A ".." steps back from the prefix reached so far, using dirName.
    std::string cand = c == ".." ? dirName(cur) : joinPath(cur, c);
    struct stat st {};
    // Every failure returns the system error, ENOENT included, so callers can tell not found apart
    // from refused.
    if (::lstat(cand.c_str(), &st) != 0) return fail(sysError("lstat " + cand));
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = ::readlink(cand.c_str(), buf.data(), buf.size() - 1);
      // readlink gets PATH_MAX bytes of room; a target that fills all of it may be cut, so it is
      // refused.
      if (n < 0 || n >= ssize_t(buf.size() - 1)) return fail(kindError(kErrUnsupportedEntry));
      std::string target(buf.data(), size_t(n));
      if (target.empty()) return fail(kindError(kErrUnsupportedEntry));
      // A relative target counts from the link's folder, and the components not yet walked are
      // appended. For example, root/link-dir -> sub with inner.txt left becomes
      // root/sub/inner.txt, which is walked again from "/".
      std::string next = target[0] == '/' ? target : joinPath(dirName(cand), target);
      for (size_t k = i + 1; k < comps.size(); k++) next = joinPath(next, comps[k]);
      return resolvePathLinksDepth(cleanPath(next), depth + 1);
    }
    // A device, FIFO or socket on the way stops the walk.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(kindError(kErrUnsupportedEntry));
    cur = std::move(cand);
  }
  return cleanPath(cur);
}

// Resolves both the root and the entry through links, so a root that is a link serves its target.
// An inner link that leads out of the real root is refused. The internal-entry check runs again on
// the real path, catching a link into the staging folder.
Result<std::string> shareResolveExistingPath(const std::string& root, std::string_view rel) {
  auto lexical = shareResolvePath(root, rel);
  if (!lexical) return fail(lexical.error());
  auto absRoot = absPath(root);
  if (!absRoot) return fail(absRoot.error());
  auto realRoot = resolvePathLinksDepth(*absRoot, 0);
  if (!realRoot) return fail(realRoot.error());
  auto real = resolvePathLinksDepth(*lexical, 0);
  if (!real) return fail(real.error());
  // The walk runs before containment, so a missing entry behind an outward link reports not found,
  // not an escape.
  if (!pathWithinRoot(*realRoot, *real)) return fail(kindError(kErrEscapesRoot));
  if (pathContainsVornaInternalEntry(*real)) return fail(kindError(kErrPathForbidden));
  return *real;
}

namespace {

// Most shared paths hold no link at all. Then the lexical path is the real
// one (the root is clean and every component on the way a folder that is no
// link), and one open that refuses every link proves it: three calls instead
// of a check and an open per component. nullopt sends the caller down the
// full resolution, which also words every refusal.
std::optional<ContainedEntry> openLinkFree(const std::string& root, std::string_view rel, int flags) {
  auto lexical = shareResolvePath(root, rel);
  if (!lexical || pathContainsVornaInternalEntry(*lexical)) return std::nullopt;
  // Only a folder or a regular file is opened: a device or a FIFO never is.
  struct stat st {};
  if (::lstat(lexical->c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return std::nullopt;
  auto fd = openNoLinksAtOnce(*lexical, flags);
  // Nested result: an empty outer one means the one-call open is unavailable, an empty inner one
  // means the open failed; either way the caller falls back.
  if (!fd || !*fd) return std::nullopt;
  return ContainedEntry{std::move(*lexical), std::move(**fd)};
}

}  // namespace

// Both routes open with O_NONBLOCK. The refusal text always comes from shareResolveExistingPath,
// never from the fast attempt.
Result<ContainedEntry> shareOpenExisting(const std::string& root, std::string_view rel, int flags) {
  auto entry = openLinkFree(root, rel, flags | O_NONBLOCK);
  if (!entry) {
    auto real = shareResolveExistingPath(root, rel);
    if (!real) return fail(real.error());
    auto fd = openBeneathNoLinks(*real, flags | O_NONBLOCK);
    if (!fd) return fail(fd.error());
    entry = ContainedEntry{std::move(*real), std::move(*fd)};
  }
  // Reads of the caller block as usual; the open itself never waited.
  int fl = ::fcntl(entry->fd.get(), F_GETFL);
  // If F_GETFL fails, the descriptor is returned with O_NONBLOCK still set.
  if (fl >= 0) ::fcntl(entry->fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::move(*entry);
}

// Makes two opens under RESOLVE_CACHED. The O_PATH probe reads the node's kind and device without
// opening the node itself, and only a regular file on dev gets the read-only open. Comparing
// device and inode of the two handles refuses a file swapped in between.
std::optional<ContainedEntry> shareOpenCachedRegular(const std::string& root, std::string_view rel, dev_t dev,
                                                     struct stat& st) {
  auto lexical = shareResolvePath(root, rel);
  if (!lexical || pathContainsVornaInternalEntry(*lexical)) return std::nullopt;
  auto probe = openNoLinksAtOnce(*lexical, O_PATH, RESOLVE_CACHED);
  if (!probe || !*probe) return std::nullopt;
  struct stat kind {};
  if (::fstat(probe->value().get(), &kind) != 0 || !S_ISREG(kind.st_mode) || kind.st_dev != dev) return std::nullopt;
  auto fd = openNoLinksAtOnce(*lexical, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_CACHED);
  if (!fd || !*fd) return std::nullopt;
  // The same file as the one probed: a swap in between goes the long way.
  if (::fstat(fd->value().get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != kind.st_dev ||
      st.st_ino != kind.st_ino)
    return std::nullopt;
  return ContainedEntry{std::move(*lexical), std::move(fd->value())};
}

}  // namespace vorna::files
