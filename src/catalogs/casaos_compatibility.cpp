// The compatibility records of the CasaOS client and the localised texts of
// one application, which prefer those records to a download.
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_metadata.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compatibility_records {
namespace {

// Missing keys read as empty; a key of the wrong type spoils the record.
std::optional<CachedComposeCompatibility> decodeCompatibility(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CachedComposeCompatibility r;
  auto schema = j.find("schema");
  if (schema == j.end() || !schema->is_number_integer()) return std::nullopt;
  r.Schema = schema->get<int>();
  const std::pair<const char*, std::string*> texts[] = {{"sourceId", &r.SourceID},
                                                        {"fingerprint", &r.Fingerprint},
                                                        {"reason", &r.Reason},
                                                        {"title", &r.Title},
                                                        {"description", &r.Description}};
  for (auto [key, field] : texts) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  const std::pair<const char*, bool*> flags[] = {{"compatible", &r.Compatible}, {"transient", &r.Transient}};
  for (auto [key, field] : flags) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  auto checked = j.find("checkedAt");
  if (checked == j.end() || !checked->is_string()) return std::nullopt;
  auto nanos = parseRFC3339Nanos(checked->get<std::string>());
  if (!nanos || *nanos == 0) return std::nullopt;
  r.CheckedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*nanos)));
  return r;
}

}  // namespace
}  // namespace compatibility_records

std::string Client::compatibilityPath(std::string_view sourceID) const {
  return joinPath(joinPath(dir_, "compatibility"), sha256Hex(sourceID) + ".json");
}

std::optional<CachedComposeCompatibility> Client::loadCompatibility(const Entry& entry) const {
  auto text = readFile(compatibilityPath(entry.ID));
  if (!text) return std::nullopt;
  auto r = compatibility_records::decodeCompatibility(*text);
  if (!r || r->Schema != 1 || r->SourceID != entry.ID || r->Fingerprint != composeMetadataFingerprint(entry))
    return std::nullopt;
  auto age = opts_.now() - r->CheckedAt;
  auto maxAge = r->Transient ? std::chrono::duration_cast<WallTime::duration>(kTransientCompatibilityMaxAge)
                             : std::chrono::duration_cast<WallTime::duration>(kCompatibilityMaxAge);
  if (age < WallTime::duration::zero() || age > maxAge) return std::nullopt;
  return r;
}

Status Client::saveCompatibility(const Entry& entry, const CachedComposeCompatibility& r) const {
  nlohmann::ordered_json j;
  j["schema"] = r.Schema;
  j["sourceId"] = r.SourceID;
  j["fingerprint"] = r.Fingerprint;
  j["compatible"] = r.Compatible;
  if (r.Transient) j["transient"] = true;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Title.empty()) j["title"] = r.Title;
  if (!r.Description.empty()) j["description"] = r.Description;
  j["checkedAt"] = formatRFC3339(r.CheckedAt, TimeZoneForm::kUTC, true);
  return writeAtomic(compatibilityPath(entry.ID),
                     j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

Result<ComposeTexts> Client::LocalizedMetadata(const Context& ctx, const Entry& entry) {
  if (auto m = loadComposeMetadata(dir_, entry, opts_.now())) return ComposeTexts{m->title, m->description};
  if (auto c = loadCompatibility(entry); c && c->Compatible) return ComposeTexts{c->Title, c->Description};
  auto bytes = Compose(ctx, entry);
  if (!bytes) return fail(bytes.error());
  auto texts = parseComposeMetadata(*bytes);
  if (!texts) return fail(texts.error());
  storeComposeMetadata(dir_, texts->title, texts->description, entry, opts_.now());
  return texts;
}

}  // namespace vorna::catalogs::casaos
