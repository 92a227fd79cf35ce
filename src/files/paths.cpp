/*
 * Turns request text into clean absolute paths, resolves links so two spellings of one entry
 * compare equal, and decides which names are hidden or belong to the server's own upload staging
 * and transfer work. cleanAbsPath takes raw text; parentOf expects its output.
 */
#include "files/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/strings.h"

namespace vorna::files {

Result<std::string> cleanAbsPath(std::string_view text) {
  std::string p = trimSpace(text);
  if (p.empty()) return fail("路径不能为空");
  // A NUL byte would silently cut the path short in every system call.
  if (p.find('\0') != std::string::npos) return fail(Error("路径无效: " + errnoText(EINVAL), {}, EINVAL));
  auto abs = absPath(p);
  if (!abs) return fail(Error("路径无效: " + abs.error().message(), {}, abs.error().sysErrno()));
  return *abs;
}

Result<std::string> comparablePath(const std::string& path, bool missingAllowed) {
  auto abs = absPath(path);
  if (!abs) return fail(abs.error());
  char buf[PATH_MAX];
  // realpath needs the entry to exist; with missingAllowed, a path that is not there (ENOENT)
  // falls back to the lexical absolute form and keeps its letter case.
  if (::realpath(abs->c_str(), buf)) return std::string(buf);
  int err = errno;
  if (err == ENOENT && missingAllowed) return *abs;
  return fail(sysError("realpath " + *abs, err));
}

bool isVornaWorkEntry(std::string_view name) {
  return equalFold(name, kStagingDirName) || name.starts_with(kTransferTempPrefix);
}

bool pathContainsVornaInternalEntry(std::string_view path) {
  size_t start = 0;
  // Runs one step past the end so the last component, after the final separator, is checked too;
  // empty components from doubled separators never match.
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (isVornaWorkEntry(path.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool fileEntryIsHidden(std::string_view name, std::string_view path) {
  if (equalFold(name, kStagingDirName)) return true;
  // A non-empty name decides alone; the path is consulted only when no name is given.
  if (!name.empty()) return name[0] == '.';
  return fileIsHidden(path);
}

bool fileIsHidden(std::string_view path) {
  std::string base = baseName(path);
  return !base.empty() && base[0] == '.' && base != "." && base != "..";
}

std::string parentOf(const std::string& cleanAbs) {
  if (cleanAbs == "/" || cleanAbs.empty()) return "";
  return dirName(cleanAbs);
}

}  // namespace vorna::files
