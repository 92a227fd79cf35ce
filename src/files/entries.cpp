/*
 * Builds the rows of folder listings from lstat and stat: mode and permission text, local
 * modification time and a cached owner name. readEntry examines one entry and follows a link for
 * its details. listFolder reads at most kMaxListEntries names, reads each entry and orders folders
 * first, then by case-folded name. countTree walks a tree iteratively without following links, and
 * hostUsers reads the user database under a lock.
 */
#include "files/entries.h"

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "files/fd.h"
#include "files/paths.h"

namespace vorna::files {

// The hidden, link and broken flags are written only when set, so a reader must treat a missing
// key as false or empty.
Json FileEntry::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["is_dir"] = isDir;
  if (hidden) j["hidden"] = true;
  if (isSymlink) j["is_symlink"] = true;
  if (!linkTarget.empty()) j["link_target"] = linkTarget;
  if (linkBroken) j["link_broken"] = true;
  j["perm"] = perm;
  j["owner"] = owner;
  j["size"] = size;
  j["mod_time"] = modTime;
  j["mode"] = mode;
  return j;
}

// S_IFCHR has no case in the switch, so a character device gets its "Dc" after any u or g letters;
// for example 020666 gives "Dcrw-rw-rw-", and a folder with 0755 gives "drwxr-xr-x".
std::string modeText(mode_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += "Dc";
  if (mode & S_ISVTX) out += 't';
  // A regular file with no special bits has no letter yet, so "-" stands in front of its nine
  // permission characters.
  if (out.empty()) out = "-";
  static const char rwx[] = "rwxrwxrwx";
  // i = 0 tests bit 8 (0400, owner read), and i = 8 tests bit 0 (0001, execute for others).
  for (int i = 0; i < 9; i++) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

std::string formatModTime(const struct timespec& t) {
  struct tm tm {};
  time_t secs = t.tv_sec;
  // When the time cannot be converted, the result is an empty string rather than a made-up date.
  if (!::localtime_r(&secs, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// 07777 keeps the setuid, setgid and sticky bits: 04755 gives "4755" and 0644 gives "0644".
std::string permText(mode_t mode) { return fmt::format("{:04o}", unsigned(mode & 07777)); }

std::string ownerName(uid_t uid) {
  // A listing asks for the same few owners again and again; the user database
  // may sit behind a slow name service.
  static std::mutex mu;
  static std::map<uid_t, std::string> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(uid); it != cache.end()) return it->second;
  }
  std::string name = std::to_string(uid);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup, an unknown uid or a too-small buffer all leave the numeric uid as the name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) name = res->pw_name;
  std::lock_guard lock(mu);
  // The cache is bounded by clearing it whole once it holds more than 4096 owners.
  if (cache.size() > 4096) cache.clear();
  cache[uid] = name;
  return name;
}

namespace {

void fillFromStat(FileEntry& e, const struct stat& st) {
  e.isDir = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modTime = formatModTime(st.st_mtim);
  e.mode = modeText(st.st_mode);
  e.perm = permText(st.st_mode);
  e.owner = ownerName(st.st_uid);
}

std::string readLinkText(const std::string& path) {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating NUL, so the returned count alone gives the string's length.
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return "";
  return std::string(buf.data(), size_t(std::min<ssize_t>(n, ssize_t(buf.size()))));
}

}  // namespace

Result<FileEntry> readEntry(const std::string& path, const std::string& name) {
  struct stat st {};
  // lstat examines the link itself, so a link is recognised before anything is followed.
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat " + path));
  FileEntry e;
  e.name = name;
  e.path = path;
  e.hidden = fileEntryIsHidden(name, path);
  if (S_ISLNK(st.st_mode)) {
    e.isSymlink = true;
    e.linkTarget = readLinkText(path);
    struct stat target {};
    // stat follows the link, so a link to a folder gets isDir true, and dirsOnly in listFolder
    // keeps it.
    if (::stat(path.c_str(), &target) == 0) {
      fillFromStat(e, target);
      // The owner shown is the target's, like every other detail.
      return e;
    }
    // A broken link falls through and shows the link's own details from lstat.
    e.linkBroken = true;
  }
  fillFromStat(e, st);
  return e;
}

namespace {

// The order of toLower(a) against toLower(b), without making folded copies
// twice per comparison of a large sort.
int compareFolded(std::string_view a, std::string_view b) {
  // Only ASCII A-Z is folded; other bytes, UTF-8 included, compare as unsigned values. Example:
  // "B" against "a" compares 'b' with 'a', so "a" sorts first, although byte order puts "B" first.
  auto fold = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // On a shared prefix the shorter name sorts first: "ab" comes before "abc".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

Result<Listing> listFolder(const std::string& dir, bool dirsOnly) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + dir));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(sysError("fdopendir " + dir));
  // Once fdopendir succeeds, the DIR owns the descriptor and closedir closes it; release stops Fd
  // from closing it a second time.
  fd.release();
  Listing out;
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared first and checked
  // afterwards to tell the two apart.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    // The check runs before a name is added, so a folder with exactly kMaxListEntries names is not
    // marked truncated; only one name more sets the flag.
    if (names.size() >= kMaxListEntries) {
      out.truncated = true;
      break;
    }
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0 && !out.truncated) return fail(sysError("readdirent " + dir, err));
  std::sort(names.begin(), names.end());
  out.entries.reserve(names.size());
  for (const auto& n : names) {
    auto e = readEntry(joinPath(dir, n), n);
    // An entry removed between readdir and lstat is left out silently.
    if (!e) continue;
    if (dirsOnly && !e->isDir) continue;
    out.entries.push_back(std::move(*e));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    // Names that are equal when folded fall back to byte order: "README" comes before "Readme",
    // because 'E' sorts below 'e'.
    if (int c = compareFolded(a.name, b.name); c != 0) return c < 0;
    return a.name < b.name;
  });
  return out;
}

TreeCount countTree(const std::string& root, const Context& ctx) {
  TreeCount c;
  struct stat st {};
  // An unreadable root gives all zeros; a root that is no folder, a link included since lstat does
  // not follow it, counts as one file of its own size.
  if (::lstat(root.c_str(), &st) != 0) return c;
  if (!S_ISDIR(st.st_mode)) {
    c.files = 1;
    c.bytes = st.st_size;
    return c;
  }
  // Depth first in name order without recursion: a deep tree costs heap, not stack.
  std::vector<std::string> stack{root};
  size_t visited = 0;
  while (!stack.empty()) {
    // The context is checked on every 256th folder visited, and a cancelled walk returns the
    // partial counts.
    if ((++visited & 255) == 0 && ctx.done()) break;
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // O_NOFOLLOW makes a folder that was replaced by a link since it was listed fail to open, so
    // it is skipped and not followed.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    DIR* d = ::fdopendir(fd.get());
    if (!d) continue;
    int dfd = fd.release();
    std::vector<std::string> subdirs;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      struct stat es {};
      // With AT_SYMLINK_NOFOLLOW a link counts as a file of the link's own size and is never
      // descended into.
      if (::fstatat(dfd, de->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(es.st_mode)) {
        c.dirs++;
        subdirs.push_back(joinPath(dir, n));
      } else {
        c.files++;
        c.bytes += es.st_size;
      }
    }
    ::closedir(d);
    // Pushing in reverse name order makes the smallest name pop first: subdirs a, b, c are pushed
    // as c, b, a, and a is visited next.
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    for (auto& s : subdirs) stack.push_back(std::move(s));
  }
  return c;
}

std::vector<std::string> hostUsers() {
  // getpwent walks one process-wide cursor.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    // Entries without a name or with an empty name are skipped, and the list stops at 65536 names.
    if (pw->pw_name && *pw->pw_name) out.emplace_back(pw->pw_name);
    if (out.size() >= 65536) break;
  }
  ::endpwent();
  return out;
}

}  // namespace vorna::files
