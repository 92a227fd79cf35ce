// The three names of a 1Panel catalogue application and the architecture
// names the catalogue is compared with.
//
// A 1Panel key is the foreign catalogue's own name ("wordpress"); the source
// ID is "1panel." + key and is what the store API, the page and the install
// links carry; the VRA application ID ("onepanel.<slug>.<8 hex>") is what
// the compiled package installs under.
//
// Pure functions over their arguments; thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::catalogs::onepanel {

inline constexpr std::string_view kSourceIDPrefix = "1panel.";

struct ParsedSourceID {
  std::string key;  // empty unless ok
  bool ok = false;
};

// Trims `id`; ok when it is "1panel." (byte for byte) followed by a valid key.
ParsedSourceID ParseSourceID(std::string_view id);
bool ValidSourceID(std::string_view id);
// "1panel." + the trimmed key, unchecked.
std::string PublicSourceID(std::string_view key);
// A 1Panel key: 1 to 128 of [A-Za-z0-9._-], the first a letter or digit.
bool validKey(std::string_view key);

// "onepanel." + slug (at most 38 bytes) + "." + eight hex digits of the
// SHA-256 of "1panel", a zero byte and the key (case kept). Never fails;
// an invalid ID still yields a valid VRA application ID.
std::string InternalID(std::string_view sourceID);

// A version name that may be used as one path segment: not "." or "..",
// 1 to 128 of [A-Za-z0-9._+-], the first a letter or digit.
bool validVersionSegment(std::string_view name);

// The architecture of this machine, normalised ("amd64" on x86-64).
std::string CurrentArchitecture();
// Trimmed, lower-cased, aliases folded into "386", "amd64", "arm64", "arm".
std::string normalizeArchitecture(std::string_view name);
// Normalised, without empty names and duplicates, sorted by byte order.
std::vector<std::string> normalizeArchitectures(std::span<const std::string> names);

struct Compatibility {
  bool compatible = false;
  std::string message;  // empty when compatible
};
// An empty list runs everywhere; otherwise some member must normalise to
// `arch` (normalised too): "The application does not support <arch>.".
Compatibility architectureCompatibleWith(std::span<const std::string> names, std::string_view arch);
Compatibility architectureCompatible(std::span<const std::string> names);

// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The same over the members of several lists, list by list.
std::string firstString(std::initializer_list<std::span<const std::string>> lists);

}  // namespace vorna::catalogs::onepanel
