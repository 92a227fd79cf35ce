// Contained path resolution: turns a path taken from a public request (a
// share link, a hosted web site) into an entry of the host below a root
// folder, and refuses anything outside it — once lexically, before the file
// system is touched, and once on the real path after every link on the way
// has been followed component by component. The staging folder of uploads
// is refused at both stages.
//
//   auto real = shareResolveExistingPath(root, "docs/a.txt");
//   if (!real && real.error().notFound()) → not found
//   else if (!real)                       → refused
//   else open it with openBeneathNoLinks(*real, O_RDONLY) so that a link
//   planted after the check is refused instead of followed.
//
// Stateless; safe on any number of threads. Nothing is cached here.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/fd.h"

namespace vorna::files {

// Error texts of the resolution (also its kinds).
inline constexpr std::string_view kErrPathForbidden = "path forbidden";
inline constexpr std::string_view kErrPathInvalid = "路径无效";
inline constexpr std::string_view kErrPathOutside = "路径越界";
inline constexpr std::string_view kErrTooManyLinks = "too many links";
inline constexpr std::string_view kErrUnsupportedEntry = "unsupported reparse point";
inline constexpr std::string_view kErrEscapesRoot = "path escapes root";

// Links followed in one resolution, at most.
inline constexpr int kMaxLinkDepth = 256;

// True when `target` is `root` or below it; both absolute and clean. A name
// that merely begins with two dots ("..x") is below.
bool pathWithinRoot(std::string_view root, std::string_view target);

// The lexically contained absolute path of `rel` below `root`: "/" and "\"
// both separate, ".." never climbs above the root.
Result<std::string> shareResolvePath(const std::string& root, std::string_view rel);

// The real path with every link followed; "too many links" past
// kMaxLinkDepth links, "unsupported reparse point" for an entry on the way
// that is neither a folder nor a regular file, or the file system's own
// error (ENOENT for a missing component: Error::notFound()).
Result<std::string> resolvePathLinksDepth(const std::string& path, int depth);

// The real path of an existing entry inside the real root.
Result<std::string> shareResolveExistingPath(const std::string& root, std::string_view rel);

// shareResolveExistingPath, then the entry opened with `flags` through
// openBeneathNoLinks (O_RDONLY for a file, O_RDONLY | O_DIRECTORY for a
// folder): what is served is what was checked.
struct ContainedEntry {
  std::string path;  // the real path
  Fd fd;
};
Result<ContainedEntry> shareOpenExisting(const std::string& root, std::string_view rel, int flags);

// The same entry for a caller that must not wait (an event loop): a regular
// file reached by a path without links, opened read-only only if every step
// of the lookup is in the kernel's caches and the file lies on the device
// `dev`. No device or FIFO is ever opened (the node's kind is read through a
// handle that opens nothing first). `st` receives the open file's status.
// nullopt for anything else (a link, a miss in the caches, another device,
// an error): the caller then takes shareOpenExisting on a thread that may
// wait, which also words every refusal.
std::optional<ContainedEntry> shareOpenCachedRegular(const std::string& root, std::string_view rel, dev_t dev,
                                                     struct stat& st);

}  // namespace vorna::files
