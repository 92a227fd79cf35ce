// Folder listings and entry details of the file routes: the FileEntry row,
// the mode text, the recursive count of files/stat, and the host's users.
// Only reads the file system; thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::files {

// At most this many entries are read from one folder into a listing.
inline constexpr size_t kMaxListEntries = 100000;

struct FileEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  bool hidden = false;
  bool isSymlink = false;
  std::string linkTarget;
  bool linkBroken = false;
  std::string perm;   // "0755": the permission and special bits in octal
  std::string owner;  // the owner's user name (its number when unnamed)
  int64_t size = 0;
  std::string modTime;
  std::string mode;

  Json toJson() const;
};

// "drwxr-xr-x", "Lrwxrwxrwx", "prw-r--r--", "Dcrw-rw-rw-", "-rwsr-xr-x" …
std::string modeText(mode_t mode);
// "2026-03-01 09:05:00" in the server's local time zone.
std::string formatModTime(const struct timespec& t);
std::string permText(mode_t mode);
std::string ownerName(uid_t uid);

// The entry `path` (named `name`) with the link rules applied: a link is
// followed for its folder flag, size, time and mode, and marked broken when
// that fails. Fails when the entry itself cannot be examined.
Result<FileEntry> readEntry(const std::string& path, const std::string& name);

struct Listing {
  std::vector<FileEntry> entries;
  bool truncated = false;  // the folder held more than kMaxListEntries
};
// Items of a folder, folders first then by name; `dirsOnly` keeps folders
// (links to folders included). Fails with "读取目录失败: …" text as its cause.
Result<Listing> listFolder(const std::string& dir, bool dirsOnly);

struct TreeCount {
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t bytes = 0;
};
// Counts a tree without following links (a starting link counts as one
// file). Unreadable entries are skipped; stops early when `ctx` is done.
TreeCount countTree(const std::string& root, const Context& ctx);

// The host's user names, in the order of the user database.
std::vector<std::string> hostUsers();

}  // namespace vorna::files
