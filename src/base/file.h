// File helpers. Every persistent write goes through writeFileAtomic.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // fsync the file (and the folder after the rename) before returning.
  bool sync = true;
  // Create missing parent folders (0755) first.
  bool createParents = true;
};

// Writes `data` to a temporary file in the target's folder, applies the mode
// (regardless of umask), then renames it over `path`. On failure the target is
// untouched; a temporary file left by a failed rename is removed.
//
// The temporary file has a fresh random name (".<name>.<16 hex>.tmp") and is
// created exclusively without following links, so concurrent writers never
// share one and a link planted beside the target is never written through.
Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

// Reads a whole file. Error::notFound() tells "does not exist" apart.
Result<std::string> readFile(const std::string& path);
// Plain (non-atomic) write with an explicit mode, create or truncate.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);

bool pathExists(const std::string& path);
bool isDir(const std::string& path);
// mkdir -p with mode for the created folders.
Status mkdirAll(const std::string& path, mode_t mode = 0755);
// Joins with exactly one "/" between non-empty parts.
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Absolute, lexically cleaned path (relative to the working directory). A path
// holding a NUL byte names no file and is refused ("invalid argument").
Result<std::string> absPath(const std::string& path);
// Folder of the running executable (from /proc/self/exe).
Result<std::string> executableDir();

}  // namespace vorna
