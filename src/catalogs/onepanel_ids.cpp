/*
 * Derives the three identifiers of a 1Panel application and normalises architecture names.
 * ParseSourceID strips the "1panel." prefix and checks the key. InternalID hashes the key for an
 * eight-hex suffix and builds an ASCII slug from it by decoding UTF-8 rune by rune. The
 * architecture helpers fold aliases, so lists and the host can be compared. The functions share no
 * state beyond static compiled patterns.
 */
#include "catalogs/onepanel_ids.h"

#include <re2/re2.h>

#include <set>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "vra/runtime.h"

namespace vorna::catalogs::onepanel {

namespace {

// Bounds the whole ID: 9 bytes of "onepanel.", 38 of slug, a dot and 8 hex digits give at most 56.
constexpr size_t kOnePanelSlugMax = 38;

// A key: a letter or digit, then up to 127 more of letters, digits, ".", "_" and "-".
const RE2& onePanelKeyPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return re;
}

// The same as a key, with "+" also allowed after the first character.
const RE2& onePanelVersionPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return re;
}

// One UTF-8 sequence starting at s[i]: its code point (U+FFFD when invalid)
// and length (1 for an invalid byte, like a decoder that replaces it).
std::pair<char32_t, size_t> onePanelDecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // Keeps only the payload bits of the lead byte. For "\xe2\x84\xaa", 0xE2 & 0x0F = 2, then
  // (2<<6)|0x04 = 0x84, then (0x84<<6)|0x2A = 0x212A.
  char32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length, so overlong encodings, such as "/" written in two bytes, fall below their
  // minimum and are replaced.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

// The lower-case ASCII letter or digit a code point becomes under Unicode
// lower-casing, or 0. Two non-ASCII letters lower-case into ASCII: the
// Kelvin sign (to "k") and the dotted capital I (to "i").
char onePanelSlugChar(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return char(cp - 'A' + 'a');
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return char(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return 0;
}

}  // namespace

bool validKey(std::string_view key) { return RE2::FullMatch(key, onePanelKeyPattern()); }

ParsedSourceID ParseSourceID(std::string_view id) {
  std::string t = trimSpace(id);
  // The prefix is compared byte for byte, so "1Panel." fails, and "1panel." with nothing after it
  // fails before the key check.
  if (t.size() <= kSourceIDPrefix.size() || !std::string_view(t).starts_with(kSourceIDPrefix)) return {};
  std::string key = t.substr(kSourceIDPrefix.size());
  if (!validKey(key)) return {};
  return {std::move(key), true};
}

bool ValidSourceID(std::string_view id) { return ParseSourceID(id).ok; }

std::string PublicSourceID(std::string_view key) { return std::string(kSourceIDPrefix) + trimSpace(key); }

// The key keeps its case in the hash, so "Gitea" and "gitea" share a slug but not a suffix.
std::string InternalID(std::string_view sourceID) {
  std::string key;
  if (auto parsed = ParseSourceID(sourceID); parsed.ok) {
    key = std::move(parsed.key);
  } else {
    key = trimSpace(sourceID);
    if (std::string_view(key).starts_with(kSourceIDPrefix)) key.erase(0, kSourceIDPrefix.size());
  }
  // The length is given explicitly so the zero byte is part of the hashed text.
  std::string hashed("1panel\0", 7);
  hashed += key;
  auto digest = sha256(hashed);
  // The first 4 digest bytes give the eight hex digits.
  std::string suffix = hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));

  std::string slug;
  for (size_t i = 0; i < key.size();) {
    auto [cp, len] = onePanelDecodeRune(key, i);
    i += len;
    if (char c = onePanelSlugChar(cp)) {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The slug is empty when the key has no ASCII letter or digit, such as an empty or Japanese key.
  if (slug.empty()) slug = "app";
  // Cutting can end on a hyphen (37 letters, then "-"), so trailing hyphens are stripped again.
  if (slug.size() > kOnePanelSlugMax) {
    slug.resize(kOnePanelSlugMax);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return "onepanel." + slug + "." + suffix;
}

bool validVersionSegment(std::string_view name) {
  std::string t = trimSpace(name);
  return t != "." && t != ".." && RE2::FullMatch(t, onePanelVersionPattern());
}

std::string CurrentArchitecture() { return vra::hostArchitecture(); }

// Names outside the alias tables pass through lower-cased, so "linux/amd64" stays as it is.
std::string normalizeArchitecture(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  if (n == "386" || n == "i386" || n == "i686") return "386";
  if (n == "amd64" || n == "x86-64" || n == "x86_64") return "amd64";
  if (n == "arm64" || n == "aarch64" || n == "arm64v8") return "arm64";
  if (n == "arm" || n == "armhf" || n == "armv6" || n == "armv7" || n == "arm/v6" || n == "arm/v7" || n == "armv7l")
    return "arm";
  return n;
}

// The std::set removes duplicates and sorts by byte order; blank names are dropped.
std::vector<std::string> normalizeArchitectures(std::span<const std::string> names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (std::string a = normalizeArchitecture(n); !a.empty()) seen.insert(std::move(a));
  }
  return {seen.begin(), seen.end()};
}

// The message shows the normalised architecture, so "x86_64" reads as amd64.
Compatibility architectureCompatibleWith(std::span<const std::string> names, std::string_view arch) {
  if (names.empty()) return {true, {}};
  std::string want = normalizeArchitecture(arch);
  for (const auto& n : names) {
    if (normalizeArchitecture(n) == want) return {true, {}};
  }
  return {false, "The application does not support " + want + "."};
}

Compatibility architectureCompatible(std::span<const std::string> names) {
  return architectureCompatibleWith(names, CurrentArchitecture());
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (std::string t = trimSpace(v); !t.empty()) return t;
  }
  return {};
}

// Lists are scanned in the given order and every member of one list before the next.
std::string firstString(std::initializer_list<std::span<const std::string>> lists) {
  for (auto list : lists) {
    for (const auto& v : list) {
      if (std::string t = trimSpace(v); !t.empty()) return t;
    }
  }
  return {};
}

}  // namespace vorna::catalogs::onepanel
