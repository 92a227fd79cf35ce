// The icon cache: one file per key in the cache directory, named by the
// SHA-256 of the key text (the resolver's key text is the normalised URL) and
// the icon's extension, with a ".meta" side file that remembers the protocol
// the site answered with and, for the resolver's icons, the network policy
// and endpoint they were found under. Files appear only by rename of a
// complete temporary file; look-ups take no lock. Stores of one key are
// serialised, because an icon file and its side file must describe each
// other. Any number of threads may use one IconCache at once.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icons/url_policy.h"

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

// Whether an icon found under the policy `made` may answer a look-up under
// `lookup`: `made` could reach no address class that `lookup` could not
// (targets and candidates apart), checked certificates unless `lookup`
// skips them, and used the same endpoint (dial address and Host name).
bool iconPolicyCovers(const IconNetworkPolicy& lookup, const IconNetworkPolicy& made);

class IconCache {
 public:
  // `dir` is created (0755) on the first store; `now` decides freshness.
  explicit IconCache(std::string dir, NowFn now = systemNow());
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;

  const std::string& dir() const { return dir_; }
  // The file path of a reference, or "" when the reference is not valid.
  std::string cachePath(std::string_view ref) const;
  // A fresh (at most 7 days old) icon stored under the key text, whoever
  // stored it: the look-up by URL alone of the other views.
  bool findCachedIconResult(std::string_view keyText, CachedIconResult& out) const;
  // The same for a resolution under `lookup`: an icon is taken only when its
  // side file names it and records a policy that `lookup` covers.
  bool findCachedIconResult(std::string_view keyText, const IconNetworkPolicy& lookup, CachedIconResult& out) const;
  Result<std::string> saveIconWithProtocol(std::string_view keyText, std::string_view ext, std::string_view data,
                                           std::string_view protocol) const;
  // Stores what a resolution under `madeUnder` found, with that policy in the side file.
  Result<std::string> saveResolvedIcon(std::string_view keyText, std::string_view ext, std::string_view data,
                                       std::string_view protocol, const IconNetworkPolicy& madeUnder) const;
  // Reads by reference whatever its age; the bytes pass validateIconData again.
  Result<CachedIconData> readCachedIcon(std::string_view ref) const;
  std::string readIconCacheProtocol(std::string_view key) const;
  Status writeIconCacheProtocol(std::string_view key, std::string_view protocol) const;

 private:
  struct SideFile {
    std::string protocol;
    std::string asset;  // the icon file it describes
    std::optional<IconNetworkPolicy> policy;
  };
  SideFile readSideFile(std::string_view key) const;
  Result<std::string> store(std::string_view keyText, std::string_view ext, std::string_view data,
                            std::string_view protocol, const IconNetworkPolicy* madeUnder) const;
  std::optional<std::string> freshIcon(const std::string& key, const char* ext) const;

  std::string dir_;
  NowFn now_;
  mutable std::array<std::mutex, 16> storeLocks_;
};

}  // namespace vorna::icons
