// The icon cache: one file per key in the cache directory, named by the
// SHA-256 of the key text and the icon's extension, with a ".meta" side file
// that remembers the protocol the site answered with. Files appear only by
// rename of a complete temporary file, so the cache needs no lock; any number
// of threads may use one IconCache at once.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vorna::icons {

struct CachedIconResult {
  std::string Asset;     // the cache reference
  std::string Protocol;  // "http", "https" or empty
};

struct CachedIconData {
  std::string data;
  std::string mimeType;
};

bool validIconCacheRef(std::string_view ref);
std::string iconURLKey(std::string_view keyText);
std::string normalizeIconProtocol(std::string_view p);
std::string iconURLProtocol(std::string_view url);
bool validIconExtension(std::string_view ext);
bool svgCacheRefIsUsable(const std::string& path);

class IconCache {
 public:
  // `dir` is created (0755) on the first store; `now` decides freshness.
  explicit IconCache(std::string dir, NowFn now = systemNow());

  const std::string& dir() const { return dir_; }
  // The file path of a reference, or "" when the reference is not valid.
  std::string cachePath(std::string_view ref) const;
  // A fresh (at most 7 days old) icon stored under the key text.
  bool findCachedIconResult(std::string_view keyText, CachedIconResult& out) const;
  Result<std::string> saveIconWithProtocol(std::string_view keyText, std::string_view ext, std::string_view data,
                                           std::string_view protocol) const;
  // Reads by reference whatever its age; the bytes pass validateIconData again.
  Result<CachedIconData> readCachedIcon(std::string_view ref) const;
  std::string readIconCacheProtocol(std::string_view key) const;
  Status writeIconCacheProtocol(std::string_view key, std::string_view protocol) const;

 private:
  std::string dir_;
  NowFn now_;
};

}  // namespace vorna::icons
