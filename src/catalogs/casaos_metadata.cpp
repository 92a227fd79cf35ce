/*
 * Reads the localised title and description from a Compose file's x-casaos block and caches them
 * in one small JSON record per source ID. parseComposeMetadata parses and expands the YAML before
 * picking the block. The fingerprint ties a record to one catalogue entry. storeComposeMetadata
 * writes a record, and loadComposeMetadata accepts it only if it decodes and matches the source
 * ID, the fingerprint and the age limit. The Entry overloads derive the fingerprint from the
 * entry's fields, and localizedApp applies non-blank texts to an App.
 */
#include "catalogs/casaos_metadata.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "base/yaml.h"
#include "base/yaml_writer.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/store_files.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compose_metadata {
namespace {

// Children alternate key and value, and the i + 1 bound ignores a dangling last key. Only scalar
// keys match and the first match wins, so a later duplicate key is never read.
const YAMLNode* firstValue(const YAMLNode& map, std::string_view key) {
  for (size_t i = 0; i + 1 < map.children.size(); i += 2)
    if (map.children[i]->kind == YAMLKind::kScalar && map.children[i]->value == key) return map.children[i + 1].get();
  return nullptr;
}

std::optional<CachedComposeMetadata> decodeRecord(const std::string& text) {
  // Parses without exceptions: a syntax error gives a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing key reads as empty text, but a present non-string value rejects the whole record.
  // For example, "title":1 makes the record unreadable.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto schema = j.find("schema");
  // schema must be a JSON integer, so "1" as a string is refused.
  if (schema == j.end() || !schema->is_number_integer()) return std::nullopt;
  CachedComposeMetadata r;
  r.schema = schema->get<int>();
  auto id = str("sourceId"), fp = str("fingerprint"), title = str("title"), desc = str("description"),
       updated = str("updatedAt");
  if (!id || !fp || !title || !desc || !updated) return std::nullopt;
  // updatedAt must parse as RFC 3339. Its nanosecond count is converted into WallTime's duration.
  auto nanos = parseRFC3339Nanos(*updated);
  if (!nanos) return std::nullopt;
  r.sourceID = *id;
  r.fingerprint = *fp;
  r.title = *title;
  r.description = *desc;
  r.updatedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*nanos)));
  // A zero count becomes the default WallTime, which loadComposeMetadata refuses.
  if (*nanos == 0) r.updatedAt = WallTime{};
  return r;
}

}  // namespace
}  // namespace compose_metadata

Result<ComposeTexts> parseComposeMetadata(std::string_view bytes) {
  // The same node limit bounds both parsing and alias expansion.
  auto doc = parseYAML(bytes, kMaxNormalizedComposeNodes);
  if (!doc) return fail(doc.error());
  // Only the first document is read, and it must be a mapping. An empty file has no document at
  // all.
  if ((*doc)->children.empty() || (*doc)->children[0]->kind != YAMLKind::kMapping)
    return fail("Compose metadata must contain a mapping");
  // Read as Compose reads it: an alias or a merge key may carry the texts.
  auto root = expandYAML(*(*doc)->children[0], kMaxNormalizedComposeNodes);
  if (!root) return fail(root.error());
  // The key match is exact and case-sensitive, so "X-CasaOS" is not found.
  const YAMLNode* x = compose_metadata::firstValue(**root, "x-casaos");
  if (!x || x->kind != YAMLKind::kMapping) return fail("Compose metadata is missing");
  ComposeTexts t;
  t.title = localizedText(compose_metadata::firstValue(*x, "title"));
  t.description = localizedText(compose_metadata::firstValue(*x, "description"));
  return t;
}

std::string composeMetadataFingerprint(std::string_view id, std::string_view composeURL, std::string_view version,
                                       std::string_view contentHash) {
  std::string joined = trimSpace(id);
  for (std::string_view part : {composeURL, version, contentHash}) {
    // NUL separators keep the parts apart: ("ab","c") and ("a","bc") join to different bytes.
    joined += '\0';
    joined += trimSpace(part);
  }
  return sha256Hex(joined);
}

std::string composeMetadataPath(const std::string& casaosDir, std::string_view sourceID) {
  // The source ID is hashed as given, untrimmed. " Jellyfin" and "Jellyfin" therefore name
  // different files, while the fingerprint trims.
  return joinPath(joinPath(casaosDir, "compose-metadata"), sha256Hex(sourceID) + ".json");
}

std::optional<CachedComposeMetadata> loadComposeMetadata(const std::string& casaosDir, std::string_view sourceID,
                                                         std::string_view fingerprint, WallTime now) {
  // Any read failure, including a missing file, counts as a miss.
  auto text = readFile(composeMetadataPath(casaosDir, sourceID));
  if (!text) return std::nullopt;
  auto r = compose_metadata::decodeRecord(*text);
  // The source ID is compared exactly: "jellyfin" does not match "Jellyfin".
  if (!r || r->schema != 1 || r->sourceID != sourceID || r->fingerprint != fingerprint || r->updatedAt == WallTime{})
    return std::nullopt;
  // The check is strictly greater, so an age of exactly 30 days is still fresh. A future updatedAt
  // gives a negative age and passes.
  if (now - r->updatedAt > kComposeMetadataMaxAge) return std::nullopt;
  return r;
}

void storeComposeMetadata(const std::string& casaosDir, std::string_view title, std::string_view description,
                          std::string_view sourceID, std::string_view fingerprint, WallTime now) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["sourceId"] = std::string(sourceID);
  j["fingerprint"] = std::string(fingerprint);
  // Empty texts are left out, and decodeRecord reads their absence back as empty.
  if (!title.empty()) j["title"] = std::string(title);
  if (!description.empty()) j["description"] = std::string(description);
  j["updatedAt"] = formatRFC3339(now, TimeZoneForm::kUTC, true);
  (void)writeStoreCacheRecord(composeMetadataPath(casaosDir, sourceID),
                    j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

std::string composeMetadataFingerprint(const Entry& e) {
  return composeMetadataFingerprint(e.ID, e.ComposeURL, e.Version, e.ContentHash);
}

std::optional<CachedComposeMetadata> loadComposeMetadata(const std::string& casaosDir, const Entry& e, WallTime now) {
  return loadComposeMetadata(casaosDir, e.ID, composeMetadataFingerprint(e), now);
}

void storeComposeMetadata(const std::string& casaosDir, std::string_view title, std::string_view description,
                          const Entry& e, WallTime now) {
  storeComposeMetadata(casaosDir, title, description, e.ID, composeMetadataFingerprint(e), now);
}

App localizedApp(std::string_view title, std::string_view description, App app) {
  // Texts are trimmed before the blank check, so whitespace-only text keeps the original field.
  if (std::string t = trimSpace(title); !t.empty()) app.Name = std::move(t);
  if (std::string d = trimSpace(description); !d.empty()) app.Summary = std::move(d);
  return app;
}

}  // namespace vorna::catalogs::casaos
