// The zipped 1Panel catalogue: a small reader of a ZIP archive held in
// memory (central directory, stored and deflated entries, CRC-32 checked)
// and the strict checks that turn the download into its one JSON document.
//
// The archive comes from the network, so nothing is trusted: every offset and
// length is checked against the bytes, ZIP64 archives and other compression
// methods are refused, and the declared sizes and their ratio are checked
// before a single byte is inflated. Inflation stops one byte past the
// declared size, so a lying header cannot make it produce more.
//
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::catalogs::onepanel {

// The unzipped catalogue document, at most.
inline constexpr uint64_t kCatalogJSONLimit = 16'777'216;
// Uncompressed size / compressed size (integer quotient), at most.
inline constexpr uint64_t kMaxCatalogCompressionRatio = 200;

// One member of the central directory.
struct ZipEntry {
  std::string name;
  uint16_t creatorVersion = 0;  // "version made by": the high byte names the system
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t externalAttributes = 0;
  uint32_t localHeaderOffset = 0;

  bool encrypted() const { return (flags & 1) != 0; }
  // A name ending in "/", or the directory bit of the system that made it.
  bool isDirectory() const;
};

struct ZipArchive {
  std::string_view data;  // the whole archive; must outlive the ZipArchive
  std::vector<ZipEntry> entries;
};

// Reads the end record and the central directory. Errors: "zip: not a valid
// zip file", "zip: ZIP64 archives are not supported", "zip: multi-disk
// archives are not supported".
Result<ZipArchive> openZip(std::string_view data);

// The entry's compressed bytes inside the archive, after its local header.
// Errors: "zip: unsupported compression algorithm", "zip: not a valid zip file".
Result<std::string_view> openZipEntry(const ZipArchive& archive, const ZipEntry& entry);

// The entry's content, at most `limit` + 1 bytes of it. Errors: "zip: not a
// valid zip file" (more than declared), "unexpected EOF" (less, or a cut
// stream), "zip: corrupt deflate data", "zip: checksum error".
Result<std::string> readZipEntry(const ZipEntry& entry, std::string_view compressed, uint64_t limit);

// The "1panel.json" document of the downloaded catalogue archive, after the
// checks in this order: a readable archive, exactly one entry, named
// "1panel.json" and not a folder, not encrypted, declared size at most
// 16 MiB, a compression ratio of at most 200, then the content itself.
Result<std::string> extractCatalogJSON(std::string_view zipBytes);

}  // namespace vorna::catalogs::onepanel
