// The own catalogue format: an index document listing the applications, one
// detail document per application, its package and its icon, all below one
// catalogue root on a web server; and the disk copy of the last good index.
// The records, their strict decoding, every validation rule, and the check
// that a downloaded icon really is an image. The host that serves these
// documents is outside input: every rule here assumes it is hostile.
//
// Pure values and functions without state; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::catalogs::vornaapps {

// Documents and the cache file are capped at this size.
inline constexpr int64_t kMaxDocumentBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxIndexApps = 1000;
inline constexpr int64_t kMaxPackageBytes = int64_t(4) << 30;
inline constexpr int64_t kMaxIconBytes = 8 * 1024 * 1024;

struct PackageRef {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  bool operator==(const PackageRef&) const = default;
};

// One index entry, and the whole detail document.
struct Definition {
  int64_t schema = 0;
  std::string id;
  std::string packageId;
  std::string name;
  std::string summary;
  std::string category;
  std::string version;
  std::string author;
  std::string developer;
  std::vector<std::string> architectures;
  std::string icon;
  std::string detail;
  std::string introduction;
  PackageRef package;
  bool operator==(const Definition&) const = default;
};

struct Index {
  int64_t schema = 0;
  std::string name;
  std::string updatedAt;
  std::vector<Definition> apps;
  bool operator==(const Index&) const = default;
};

// Strict decoding: a key the record does not define, or a value of another
// JSON type, is refused.
Result<Definition> decodeDefinition(const Json& j, const std::string& where = {});
Result<Index> decodeIndex(const Json& j);
// Keys in the record's order; optional texts left out when empty; every
// definition carries its package block (empty for index entries).
Json definitionJSON(const Definition& d);
Json indexJSON(const Index& x);

// "vorna." and a name: at most 160 bytes after trimming.
bool ValidSourceID(std::string_view id);

Status validateText(std::string_view label, std::string_view value, size_t limit, bool required);
Status validateResourcePath(std::string_view path);
Status validateDefinition(bool requirePackage, const Definition& d);
Status validateIndex(const Index& x);

// The disk copy of the last good index.
struct CacheFile {
  WallTime fetchedAt{};
  Index catalog;
};
// Two-space indented JSON with a final line feed; fetchedAt in UTC RFC 3339
// with its fraction.
std::string encodeCacheFile(const CacheFile& c);
// Strict; refuses a text longer than kMaxDocumentBytes, a schema other than
// 1 or a missing or zero fetchedAt ("invalid catalog cache"), and an index
// that breaks the index rule.
Result<CacheFile> decodeCacheFile(std::string_view text);

// The content type of an icon file on disk ("image/png", "image/jpeg",
// "image/gif", "image/webp", "image/svg+xml"), judged from its first bytes
// and checked against the icon path's extension (dot included, "" for none).
Result<std::string> validateIconFile(const std::string& path, std::string_view ext);

}  // namespace vorna::catalogs::vornaapps
