/*
 * Parses a ZIP archive held in memory and extracts its single catalogue document. openZip finds
 * the end record and walks the central directory into ZipEntry values; the archive keeps only a
 * view of the caller's bytes. openZipEntry then uses an entry's local header to slice out its
 * compressed bytes, and readZipEntry inflates or copies them under a size cap and checks the
 * CRC-32. extractCatalogJSON runs these steps in that order, after checking the entry count, name,
 * encryption flag, declared size and compression ratio. Each offset taken from the archive is
 * checked against the buffer before it is read.
 */
#include "catalogs/onepanel_zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

namespace vorna::catalogs::onepanel {

namespace {

constexpr const char* kZipFormat = "zip: not a valid zip file";
constexpr const char* kZip64 = "zip: ZIP64 archives are not supported";

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndLength = 22;
constexpr size_t kZip64LocatorLength = 20;
constexpr size_t kDirectoryHeaderLength = 46;
constexpr size_t kLocalHeaderLength = 30;
constexpr uint16_t kZip64ExtraID = 0x0001;

// Systems of "version made by" whose external attributes carry a mode.
constexpr unsigned kCreatorFAT = 0, kCreatorUnix = 3, kCreatorNTFS = 11, kCreatorVFAT = 14, kCreatorMacOSX = 19;

// All ZIP fields are little-endian; callers must already have checked that two (or four) bytes
// exist at the offset.
uint16_t zipLE16(std::string_view d, size_t at) {
  return uint16_t(uint8_t(d[at]) | (uint8_t(d[at + 1]) << 8));
}
uint32_t zipLE32(std::string_view d, size_t at) {
  return uint32_t(zipLE16(d, at)) | (uint32_t(zipLE16(d, at + 2)) << 16);
}

// The end record: searched from the end back over at most a full comment.
Result<size_t> findEndRecord(std::string_view d) {
  if (d.size() < kEndLength) return fail(kZipFormat);
  // The end record can be followed by a comment of up to 0xFFFF bytes, so its signature can sit no
  // lower than this position.
  size_t lowest = d.size() > kEndLength + 0xFFFF ? d.size() - kEndLength - 0xFFFF : 0;
  // The scan runs backwards, so the candidate nearest the end wins. For a 100-byte buffer, lowest
  // is 0 and the first position tried is 78, the last place a 22-byte record fits.
  for (size_t at = d.size() - kEndLength + 1; at-- > lowest;) {
    if (zipLE32(d, at) != kEndSignature) continue;
    // The comment must fit in what follows, or this is data that only looks
    // like the signature.
    if (at + kEndLength + zipLE16(d, at + 20) <= d.size()) return at;
  }
  return fail(kZipFormat);
}

// Walks the extra field's id/length blocks. A block whose length runs past the field ends the
// walk, as if no ZIP64 block were present.
bool hasZip64Extra(std::string_view extra) {
  while (extra.size() >= 4) {
    uint16_t id = zipLE16(extra, 0), len = zipLE16(extra, 2);
    if (id == kZip64ExtraID) return true;
    if (size_t(len) + 4 > extra.size()) break;
    extra.remove_prefix(4 + len);
  }
  return false;
}

}  // namespace

bool ZipEntry::isDirectory() const {
  // A trailing slash decides regardless of the creator. Otherwise the high byte of version-made-by
  // chooses the reading: Unix-like creators keep a st_mode in the upper 16 bits, and the
  // DOS-family creators keep the directory attribute bit 0x10. Any other creator counts as a file.
  if (name.ends_with('/')) return true;
  unsigned creator = creatorVersion >> 8;
  if (creator == kCreatorUnix || creator == kCreatorMacOSX) return S_ISDIR(externalAttributes >> 16);
  if (creator == kCreatorFAT || creator == kCreatorNTFS || creator == kCreatorVFAT)
    return (externalAttributes & 0x10) != 0;
  return false;
}

Result<ZipArchive> openZip(std::string_view d) {
  auto endAt = findEndRecord(d);
  if (!endAt) return fail(endAt.error());
  size_t end = *endAt;
  uint16_t disk = zipLE16(d, end + 4), directoryDisk = zipLE16(d, end + 6);
  uint16_t diskEntries = zipLE16(d, end + 8), totalEntries = zipLE16(d, end + 10);
  uint32_t directorySize = zipLE32(d, end + 12), directoryOffset = zipLE32(d, end + 16);
  // A field at its all-ones maximum means the real value lives in a ZIP64 record, which this
  // reader does not parse, so the archive is refused rather than read with wrong numbers.
  if (totalEntries == 0xFFFF || diskEntries == 0xFFFF || directorySize == 0xFFFFFFFF ||
      directoryOffset == 0xFFFFFFFF || disk == 0xFFFF || directoryDisk == 0xFFFF)
    return fail(kZip64);
  // A ZIP64 locator sits directly before the end record; finding its signature there is enough to
  // refuse.
  if (end >= kZip64LocatorLength && zipLE32(d, end - kZip64LocatorLength) == kZip64LocatorSignature)
    return fail(kZip64);
  if (disk != 0 || directoryDisk != 0 || diskEntries != totalEntries)
    return fail("zip: multi-disk archives are not supported");
  // The directory must end at or before the end record. The sum is taken in 64 bits so a large
  // offset cannot wrap.
  if (uint64_t(directoryOffset) + directorySize > end) return fail(kZipFormat);
  // Each member takes at least a fixed header: a count that cannot fit is a lie.
  if (uint64_t(totalEntries) * kDirectoryHeaderLength > directorySize) return fail(kZipFormat);

  ZipArchive archive;
  archive.data = d;
  archive.entries.reserve(totalEntries);
  std::string_view dir = d.substr(directoryOffset, directorySize);
  size_t at = 0;
  // Each pass checks that the fixed header, and then its name, extra field and comment, fit inside
  // dir before reading them. It then advances past all of them, skipping the comment unread.
  for (uint16_t i = 0; i < totalEntries; i++) {
    if (at + kDirectoryHeaderLength > dir.size() || zipLE32(dir, at) != kDirectorySignature) return fail(kZipFormat);
    ZipEntry e;
    e.creatorVersion = zipLE16(dir, at + 4);
    e.flags = zipLE16(dir, at + 8);
    e.method = zipLE16(dir, at + 10);
    e.crc32 = zipLE32(dir, at + 16);
    e.compressedSize = zipLE32(dir, at + 20);
    e.uncompressedSize = zipLE32(dir, at + 24);
    size_t nameLength = zipLE16(dir, at + 28), extraLength = zipLE16(dir, at + 30),
           commentLength = zipLE16(dir, at + 32);
    e.externalAttributes = zipLE32(dir, at + 38);
    e.localHeaderOffset = zipLE32(dir, at + 42);
    size_t variable = nameLength + extraLength + commentLength;
    if (at + kDirectoryHeaderLength + variable > dir.size()) return fail(kZipFormat);
    e.name = std::string(dir.substr(at + kDirectoryHeaderLength, nameLength));
    std::string_view extra = dir.substr(at + kDirectoryHeaderLength + nameLength, extraLength);
    // Per-entry ZIP64 markers are refused too: an all-ones size or offset, or a ZIP64 block in the
    // extra field.
    if (e.compressedSize == 0xFFFFFFFF || e.uncompressedSize == 0xFFFFFFFF || e.localHeaderOffset == 0xFFFFFFFF ||
        hasZip64Extra(extra))
      return fail(kZip64);
    archive.entries.push_back(std::move(e));
    at += kDirectoryHeaderLength + variable;
  }
  return archive;
}

Result<std::string_view> openZipEntry(const ZipArchive& archive, const ZipEntry& e) {
  // Only stored (0) and deflate pass, so readZipEntry never meets another method.
  if (e.method != 0 && e.method != Z_DEFLATED) return fail("zip: unsupported compression algorithm");
  std::string_view d = archive.data;
  uint64_t at = e.localHeaderOffset;
  if (at + kLocalHeaderLength > d.size() || zipLE32(d, at) != kLocalSignature) return fail(kZipFormat);
  // The data starts after the local header's own name and extra lengths, which may differ from the
  // central directory's, so they are read here. The sum is 64-bit so the bounds check cannot wrap.
  uint64_t start = at + kLocalHeaderLength + zipLE16(d, at + 26) + zipLE16(d, at + 28);
  if (start + e.compressedSize > d.size()) return fail(kZipFormat);
  return d.substr(start, e.compressedSize);
}

Result<std::string> readZipEntry(const ZipEntry& e, std::string_view compressed, uint64_t limit) {
  // One byte past the declared size (and past the caller's limit) is enough
  // to know that the content lies.
  uint64_t cap = std::min<uint64_t>(e.uncompressedSize, limit) + 1;
  std::string out;
  // Stored data, or an empty entry with no deflate stream at all, is copied up to cap bytes
  // without inflating.
  if (e.method == 0 || (compressed.empty() && e.uncompressedSize == 0)) {
    out = std::string(compressed.substr(0, std::min<uint64_t>(compressed.size(), cap)));
  } else {
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header, the form in which ZIP stores
    // entries.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zip: cannot start inflating");
    // The buffer starts at 64 KiB or cap, whichever is smaller, and doubles up to cap as it fills,
    // so a small entry never allocates the whole limit.
    out.resize(std::min<uint64_t>(cap, 1 << 16));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = uInt(compressed.size());
    int rc = Z_OK;
    size_t produced = 0;
    while (produced < cap) {
      if (produced == out.size()) out.resize(std::min<uint64_t>(cap, out.size() * 2));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = uInt(out.size() - produced);
      rc = inflate(&z, Z_NO_FLUSH);
      produced = out.size() - z.avail_out;
      if (rc != Z_OK) break;
      if (z.avail_in == 0 && z.avail_out != 0) break;  // input used up, stream not ended
    }
    inflateEnd(&z);
    out.resize(produced);
    // Z_BUF_ERROR is not in this list; it falls through to the truncation check below.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) return fail("zip: corrupt deflate data");
    // A stream that stopped before its end marker without reaching cap was cut short. Reaching cap
    // without an end marker is judged instead by the size checks that follow.
    if (rc != Z_STREAM_END && produced < cap) return fail("unexpected EOF");
  }
  // More bytes than declared is refused before the limit test, so over-long content is never
  // handed back merely as large.
  if (out.size() > e.uncompressedSize) return fail(kZipFormat);
  if (out.size() > limit) return out;  // the caller's limit decides
  // The CRC is computed only when the content is complete, which means exactly the declared size.
  if (out.size() < e.uncompressedSize) return fail("unexpected EOF");
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size()));
  if (crc != e.crc32) return fail("zip: checksum error");
  return out;
}

Result<std::string> extractCatalogJSON(std::string_view zipBytes) {
  auto archive = openZip(zipBytes);
  if (!archive) return fail(archive.error().wrap("open 1Panel catalog archive"));
  if (archive->entries.size() != 1) return fail("1Panel catalog archive must contain exactly one file");
  const ZipEntry& e = archive->entries.front();
  if (e.name != "1panel.json" || e.isDirectory()) return fail("1Panel catalog archive contains an unexpected root");
  if (e.encrypted()) return fail("encrypted 1Panel catalog entries are not supported");
  // Declared sizes are checked before any byte is read, so an oversized or implausible entry costs
  // nothing to refuse.
  if (e.uncompressedSize > kCatalogJSONLimit) return fail("1Panel catalog JSON is too large");
  // Zero compressed bytes cannot hold nonzero content, and this case would also divide by zero
  // below.
  if (e.compressedSize == 0 && e.uncompressedSize != 0) return fail("1Panel catalog compression ratio is invalid");
  // Integer quotient: 10 compressed bytes may declare up to 2009 uncompressed bytes (quotient
  // 200); 2010 gives 201 and is refused.
  if (e.compressedSize != 0 && e.uncompressedSize / e.compressedSize > kMaxCatalogCompressionRatio)
    return fail("1Panel catalog compression ratio is excessive");
  auto compressed = openZipEntry(*archive, e);
  if (!compressed) return fail(compressed.error().wrap("open 1Panel catalog entry"));
  auto content = readZipEntry(e, *compressed, kCatalogJSONLimit);
  if (!content) return content;
  // readZipEntry returns limit + 1 bytes when the content runs past the limit, so that case is
  // refused here.
  if (content->size() > kCatalogJSONLimit) return fail("1Panel catalog JSON is too large");
  return content;
}

}  // namespace vorna::catalogs::onepanel
