// The localised title and description of a CasaOS application, read from
// the x-casaos block of its Compose file, and the small cache file per
// application that keeps them, so that the Compose file need not be fetched
// again: <casaos folder>/compose-metadata/<sha256 of the source ID>.json.
//
// A record counts only for the catalogue entry it was made for (its ID,
// Compose address, version and content hash, through the fingerprint) and
// for 30 days. Thread-safe: concurrent writers of one record each write a
// whole file, and the last rename wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "catalogs/casaos_client.h"

namespace vorna::catalogs::casaos {

inline constexpr std::chrono::seconds kComposeMetadataMaxAge{2'592'000};  // 30 days

// The texts of a Compose file's top-level x-casaos block (localizedText of
// its title and description). Errors: the YAML reader's, "Compose metadata
// must contain a mapping", "Compose metadata is missing".
Result<ComposeTexts> parseComposeMetadata(std::string_view bytes);

// 64 lower-case hex digits of the SHA-256 of the trimmed ID, Compose
// address, version and content hash joined by NUL bytes.
std::string composeMetadataFingerprint(std::string_view id, std::string_view composeURL, std::string_view version,
                                       std::string_view contentHash);
std::string composeMetadataFingerprint(const Entry& e);

struct CachedComposeMetadata {
  int schema = 1;
  std::string sourceID;
  std::string fingerprint;
  std::string title;        // omitted from the file when empty
  std::string description;  // likewise
  WallTime updatedAt{};
};

// `casaosDir` is the data directory's casaos folder.
std::string composeMetadataPath(const std::string& casaosDir, std::string_view sourceID);

// The record of that source ID when it decodes, has schema 1, names the
// source ID exactly, carries `fingerprint`, was written at a non-zero time
// and is at most 30 days old at `now` (a time ahead of `now` is fresh).
std::optional<CachedComposeMetadata> loadComposeMetadata(const std::string& casaosDir, std::string_view sourceID,
                                                         std::string_view fingerprint, WallTime now);
std::optional<CachedComposeMetadata> loadComposeMetadata(const std::string& casaosDir, const Entry& e, WallTime now);

// Writes the record (0600, its folder 0700) atomically. A failure is
// dropped: the cache only saves a later download.
void storeComposeMetadata(const std::string& casaosDir, std::string_view title, std::string_view description,
                          std::string_view sourceID, std::string_view fingerprint, WallTime now);
void storeComposeMetadata(const std::string& casaosDir, std::string_view title, std::string_view description,
                          const Entry& e, WallTime now);

// A copy of the app with a non-blank title as its Name and a non-blank
// description as its Summary (both trimmed).
App localizedApp(std::string_view title, std::string_view description, App app);

}  // namespace vorna::catalogs::casaos
