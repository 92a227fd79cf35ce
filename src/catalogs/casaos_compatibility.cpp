// The compatibility records of the CasaOS client and the localised texts of
// one application, which prefer those records to a download.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_compose_normalizer.h"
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

App compatibilityApp(App app, const CachedComposeCompatibility& r) {
  app.Compatible = true;
  app.CompatibilityError.clear();
  return localizedApp(r.Title, r.Description, std::move(app));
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

std::unique_lock<std::mutex> Client::lockCompatibility(std::string_view sourceID) {
  std::mutex* m;
  {
    std::lock_guard lk(locksMu_);
    auto it = compatibilityLocks_.find(sourceID);
    if (it == compatibilityLocks_.end())
      it = compatibilityLocks_.emplace(std::string(sourceID), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

Result<CachedComposeCompatibility> Client::checkCompatibility(const Context& ctx, const Entry& entry) {
  CachedComposeCompatibility r;
  r.SourceID = entry.ID;
  r.Fingerprint = composeMetadataFingerprint(entry);
  Context fetchCtx = ctx.withTimeout(opts_.compatibilityFetchTimeout);
  auto bytes = Compose(fetchCtx, entry);
  bool timedOut = fetchCtx.done();
  fetchCtx.cancel();
  if (!bytes) {
    if (auto err = ctx.err()) return fail(*err);
    r.CheckedAt = opts_.now();
    r.Transient = true;
    r.Reason = timedOut ? "Compose source check timed out" : "Compose source could not be read";
    log::printf("check CasaOS Compose for {}: {}", entry.ID, bytes.error().message());
    return r;
  }
  auto normalized = NormalizeCompose(*bytes);
  r.CheckedAt = opts_.now();
  if (!normalized) {
    r.Reason = normalized.error().message();
    return r;
  }
  r.Compatible = true;
  r.Title = normalized->title;
  r.Description = normalized->description;
  storeComposeMetadata(dir_, r.Title, r.Description, entry, r.CheckedAt);
  return r;
}

std::optional<App> Client::installableCatalogApp(const Context& ctx, const CatalogCandidate& c) {
  auto lock = lockCompatibility(c.entry.ID);
  if (auto cached = loadCompatibility(c.entry)) {
    if (!cached->Compatible) return std::nullopt;
    return compatibility_records::compatibilityApp(c.app, *cached);
  }
  auto checked = checkCompatibility(ctx, c.entry);
  if (!checked) return std::nullopt;
  if (auto st = saveCompatibility(c.entry, *checked); !st)
    log::printf("cache CasaOS compatibility for {}: {}", c.entry.ID, st.error().message());
  if (checked->Compatible) return compatibility_records::compatibilityApp(c.app, *checked);
  log::printf("hide CasaOS application {}: {}", c.entry.ID,
              checked->Reason.empty() ? std::string("Compose compatibility check failed") : checked->Reason);
  return std::nullopt;
}

Result<std::vector<App>> Client::installableCatalogApps(const Context& ctx, std::string_view arch,
                                                        const Catalog& catalog) {
  std::map<std::string, const Entry*, std::less<>> byID;
  for (const auto& e : catalog.Apps) byID[e.ID] = &e;  // a repeated ID: the last entry
  std::vector<CatalogCandidate> candidates;
  for (auto& app : catalogApps(catalog, arch)) {
    auto it = byID.find(app.SourceID);
    if (!app.Compatible || it == byID.end()) continue;
    candidates.push_back({std::move(app), *it->second});
  }
  if (candidates.empty()) return std::vector<App>{};

  // Workers take the candidates in order; once the pass has ended no new
  // check starts and the ones under way see the ended context.
  Context pass = ctx.withTimeout(opts_.compatibilityPassTimeout);
  std::vector<std::optional<App>> listed(candidates.size());
  std::mutex listedMu;
  std::atomic<size_t> next{0};
  size_t workers = std::min(std::max<size_t>(opts_.compatibilityWorkers, 1), candidates.size());
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; w++) {
      pool.emplace_back([&] {
        while (!pass.done()) {
          size_t i = next.fetch_add(1);
          if (i >= candidates.size()) return;
          auto app = installableCatalogApp(pass, candidates[i]);
          if (!app) continue;
          std::lock_guard lk(listedMu);
          listed[i] = std::move(app);
        }
      });
    }
  }
  pass.cancel();
  if (auto err = ctx.err()) return fail(*err);
  std::vector<App> out;
  for (auto& a : listed)
    if (a) out.push_back(std::move(*a));
  return out;
}

Result<CatalogList> Client::List(const Context& ctx, bool refresh, std::string_view hostArch) {
  return listCatalog(ctx, refresh ? LoadMode::kListRefresh : LoadMode::kList, hostArch);
}

Result<CatalogList> Client::Refresh(const Context& ctx, std::string_view hostArch) {
  return listCatalog(ctx, LoadMode::kRefresh, hostArch);
}

Result<CatalogList> Client::listCatalog(const Context& ctx, LoadMode mode, std::string_view hostArch) {
  auto loaded = loadCatalog(ctx, mode);
  if (!loaded) return fail(loaded.error());
  auto apps = installableCatalogApps(ctx, hostArch, loaded->catalog);
  if (!apps) return fail(apps.error());
  return CatalogList{std::move(*apps), formatRFC3339(loaded->catalog.RefreshedAt, TimeZoneForm::kUTC, false),
                     loaded->catalog.Source, loaded->fromCache, loaded->warning};
}

}  // namespace vorna::catalogs::casaos
