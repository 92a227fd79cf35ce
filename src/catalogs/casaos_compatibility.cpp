// The compatibility records of the CasaOS client and the localised texts of
// one application, which prefer those records to a download.
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_metadata.h"
#include "catalogs/store_files.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compatibility_records {
namespace {

// Builds the listed form of a catalogue app from a stored verdict: it marks the app compatible,
// clears any earlier error, and hands the record's title and description to localizedApp. The app
// is taken by value, so the candidate it came from is left unchanged.
App compatibilityApp(App app, const CachedComposeCompatibility& r) {
  app.Compatible = true;
  app.CompatibilityError.clear();
  return localizedApp(r.Title, r.Description, std::move(app));
}

}  // namespace
}  // namespace compatibility_records

// Records live at <dir>/compatibility/<SHA-256 hex of the source ID>.json. Hashing turns any ID
// into one flat file name, and the ID is hashed as given, without trimming.
std::string Client::compatibilityPath(std::string_view sourceID) const {
  return joinPath(joinPath(dir_, "compatibility"), sha256Hex(sourceID) + ".json");
}

// Keeps only the records of listed IDs. Both folders name their files the same way, so one set of
// hashed names serves both removals.
void Client::pruneRecords(const Catalog& c) const {
  std::set<std::string> listed;
  for (const auto& e : c.Apps) listed.insert(sha256Hex(e.ID) + ".json");
  for (const char* folder : {"compatibility", "compose-metadata"}) removeUnlistedRecords(joinPath(dir_, folder), listed);
}

// The NUL keeps the metadata fingerprint and the rules label from running together. Because the
// rules version is appended, raising kComposeRulesVersion makes every stored verdict miss.
std::string compatibilityFingerprint(const Entry& e) {
  std::string joined = composeMetadataFingerprint(e);
  joined += '\0';
  joined += "rules " + std::to_string(kComposeRulesVersion);
  return sha256Hex(joined);
}

// A missing file, text that does not decode, or a verdict that verdictUsable rejects for this ID,
// fingerprint and current time all come back as nullopt, so the caller checks again.
std::optional<CachedComposeCompatibility> Client::loadCompatibility(const Entry& entry) const {
  auto text = readFile(compatibilityPath(entry.ID));
  if (!text) return std::nullopt;
  auto r = decodedVerdicts_.decode(entry.ID, std::move(*text));
  if (!r || !verdictUsable(*r, entry.ID, compatibilityFingerprint(entry), opts_.now())) return std::nullopt;
  return r;
}

// The decode after a successful write uses exactly the text written; a failed write returns before
// it.
Status Client::saveCompatibility(const Entry& entry, const CachedComposeCompatibility& r) const {
  std::string text = encodeVerdict(r);
  if (auto st = writeStoreCacheRecord(compatibilityPath(entry.ID), text, 0600); !st) return st;
  (void)decodedVerdicts_.decode(entry.ID, std::move(text));  // what the next listing reads
  return {};
}

// Texts come from the first source that has them: a usable metadata record, then a compatible
// verdict, then a download of the Compose file. An incompatible verdict carries no texts and is
// passed over. Only a successful parse is stored, and download and parse failures are returned
// unchanged.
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

std::unique_lock<std::mutex> Client::lockCompatibility(std::string_view sourceID) {
  return compatibilityLocks_.lock(sourceID);
}

Result<CachedComposeCompatibility> Client::checkCompatibility(const Context& ctx, const Entry& entry) {
  CachedComposeCompatibility r;
  r.SourceID = entry.ID;
  r.Fingerprint = compatibilityFingerprint(entry);
  Context fetchCtx = ctx.withTimeout(opts_.compatibilityFetchTimeout);
  auto bytes = Compose(fetchCtx, entry);
  // done() is read before cancel() because after cancel() it would be true for every failure, and
  // a time-out could no longer be told apart from other errors.
  bool timedOut = fetchCtx.done();
  fetchCtx.cancel();
  if (!bytes) {
    // If the caller's context has ended, its error is returned and no verdict is made, so nothing
    // is saved.
    if (auto err = ctx.err()) return fail(*err);
    // Any other read failure becomes a transient verdict, which is checked again once its window
    // passes.
    r.CheckedAt = opts_.now();
    r.Transient = true;
    r.Reason = timedOut ? "Compose source check timed out" : "Compose source could not be read";
    log::printf("check CasaOS Compose for {}: {}", entry.ID, bytes.error().message());
    return r;
  }
  auto normalized = NormalizeCompose(*bytes);
  r.CheckedAt = opts_.now();
  // A Compose file that fails normalisation is a lasting refusal: it is not transient, and the
  // normaliser's message is the reason.
  if (!normalized) {
    r.Reason = normalized.error().message();
    return r;
  }
  r.Compatible = true;
  r.Title = normalized->title;
  r.Description = normalized->description;
  // A compatible check also stores the texts, stamped with the same check time.
  storeComposeMetadata(dir_, r.Title, r.Description, entry, r.CheckedAt);
  return r;
}

std::optional<App> Client::installableCatalogApp(const Context& ctx, const CatalogCandidate& c) {
  // The per-ID lock is held across load, check and save, so concurrent passes over one application
  // fetch its Compose file once.
  auto lock = lockCompatibility(c.entry.ID);
  auto verdict = rememberedOrCheckedVerdict(
      "CasaOS", c.entry.ID, [&] { return loadCompatibility(c.entry); },
      [&] { return checkCompatibility(ctx, c.entry); },
      [&](const CachedComposeCompatibility& r) { return saveCompatibility(c.entry, r); });
  if (!verdict || !verdict->Compatible) return std::nullopt;
  return compatibility_records::compatibilityApp(c.app, *verdict);
}

// Given only the loader and no check, this answers from a stored verdict without any download.
RememberedApp<App> Client::rememberedCatalogApp(const CatalogCandidate& c) {
  return rememberedApp<App>(
      compatibilityLocks_, c.entry.ID, [&] { return loadCompatibility(c.entry); },
      [&](const CachedComposeCompatibility& r) { return compatibility_records::compatibilityApp(c.app, r); });
}

Result<std::vector<App>> Client::installableCatalogApps(const Context& ctx, std::string_view arch,
                                                        const Catalog& catalog) {
  std::map<std::string, const Entry*, std::less<>> byID;
  for (const auto& e : catalog.Apps) byID[e.ID] = &e;  // a repeated ID: the last entry
  // Only apps that fit the host architecture and have a catalogue entry become candidates.
  std::vector<CatalogCandidate> candidates;
  for (auto& app : catalogApps(catalog, arch)) {
    auto it = byID.find(app.SourceID);
    if (!app.Compatible || it == byID.end()) continue;
    candidates.push_back({std::move(app), *it->second});
  }
  // listCompatibleWithin takes the pass time-out, the candidate count and the worker option, with
  // the remembered answer and the full check per candidate.
  return listCompatibleWithin<App>(
      ctx, opts_.compatibilityPassTimeout, candidates.size(), opts_.compatibilityWorkers,
      [&](size_t i) { return rememberedCatalogApp(candidates[i]); },
      [&](const Context& c, size_t i) { return installableCatalogApp(c, candidates[i]); });
}

Result<CatalogList> Client::List(const Context& ctx, bool refresh, std::string_view hostArch) {
  return listCatalog(ctx, refresh ? LoadMode::kListRefresh : LoadMode::kList, hostArch);
}

Result<CatalogList> Client::Refresh(const Context& ctx, std::string_view hostArch) {
  return listCatalog(ctx, LoadMode::kRefresh, hostArch);
}

// RefreshedAt is formatted in UTC to whole seconds, the 20-character stamp that the listing test
// expects.
Result<CatalogList> Client::listCatalog(const Context& ctx, LoadMode mode, std::string_view hostArch) {
  auto loaded = loadCatalog(ctx, mode);
  if (!loaded) return fail(loaded.error());
  auto apps = installableCatalogApps(ctx, hostArch, loaded->catalog);
  if (!apps) return fail(apps.error());
  return CatalogList{std::move(*apps), formatRFC3339(loaded->catalog.RefreshedAt, TimeZoneForm::kUTC, false),
                     loaded->catalog.Source, loaded->fromCache, loaded->warning};
}

}  // namespace vorna::catalogs::casaos
