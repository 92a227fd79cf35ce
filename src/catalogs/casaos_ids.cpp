/*
 * Validates CasaOS catalogue IDs and turns them into VRA application IDs, and hands atomic writes
 * to the shared store-file writer. Both ID functions trim first, so surrounding whitespace never
 * changes a result.
 */
#include "catalogs/casaos_ids.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/store_files.h"

namespace vorna::catalogs::casaos {

namespace {

constexpr size_t kMaxSourceIDLength = 160;
// With "casaos.", the dot and eight hex digits, this caps an internal ID at 7 + 38 + 1 + 8 = 54
// bytes.
constexpr size_t kMaxSlugLength = 38;

bool sourceIDAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidSourceID(std::string_view id) {
  std::string t = trimSpace(id);
  // The length limit counts bytes after trimming. Any non-ASCII byte then fails the loop below.
  if (t.empty() || t.size() > kMaxSourceIDLength || !sourceIDAlnum(t[0])) return false;
  for (char c : t) {
    if (!sourceIDAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string InternalID(std::string_view sourceID) {
  std::string t = trimSpace(sourceID);
  auto digest = sha256(t);
  // Four digest bytes give eight hex digits. The hash is taken of the trimmed ID before case
  // folding, so "Plex" and "plex" differ only here.
  std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
  std::string slug;
  for (char raw : toLower(t)) {
    // Bytes of a non-ASCII character all fold into one hyphen, like the
    // character itself.
    if ((raw >= 'a' && raw <= 'z') || (raw >= '0' && raw <= '9')) {
      slug.push_back(raw);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "app";
  // A slug always begins with a letter or digit, so cutting it and then dropping trailing hyphens
  // can never empty it.
  if (slug.size() > kMaxSlugLength) {
    slug.resize(kMaxSlugLength);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return "casaos." + slug + "." + hex;
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFileAtomic(path, data, mode);
}

}  // namespace vorna::catalogs::casaos
