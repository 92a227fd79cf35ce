// The 1Panel listing: which catalogue applications can run here, checked
// once per version (and Compose rule set) and remembered per application.
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/onepanel_catalog.h"
#include "catalogs/onepanel_compiler.h"
#include "catalogs/onepanel_compose_normalizer.h"
#include "catalogs/onepanel_form_values.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/store_files.h"

namespace vorna::catalogs::onepanel {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace onepanel_listing {
namespace {

// Returns the candidate marked compatible with its error text cleared. Both the freshly checked
// path and the remembered path build their listed row here, so the two cannot differ.
App listedApp(App app) {
  app.Compatible = true;
  app.CompatibilityError.clear();
  return app;
}

}  // namespace
}  // namespace onepanel_listing

// Builds a listing row and decides architecture fit only; Compose fit is judged later by
// checkCompatibility. A blank arch uses architectureCompatible on the declared list alone, and
// otherwise the list is matched against arch. Name falls back through Name, Title and ID: an entry
// with an empty Name and the Title "Alpha App" is listed as "Alpha App".
App catalogApp(std::string_view arch, const Entry& entry) {
  App a;
  a.SourceID = PublicSourceID(entry.ID);
  a.InternalID = InternalID(a.SourceID);
  a.Name = firstNonEmpty({entry.Name, entry.Title, entry.ID});
  a.Summary = firstNonEmpty({entry.Description, entry.Title});
  a.Category = entry.Category;
  a.Version = entry.NewestVersion;
  a.Architectures = entry.Architectures;
  auto verdict = trimSpace(arch).empty() ? architectureCompatible(entry.Architectures)
                                         : architectureCompatibleWith(entry.Architectures, arch);
  a.Compatible = verdict.compatible;
  a.CompatibilityError = std::move(verdict.message);
  return a;
}

// Prefers the version named by NewestVersion when its name is a valid segment and it carries
// Compose. Otherwise newestComposeVersion chooses, and it may return null. In the test,
// NewestVersion "3.0" has no matching version, so "2.0" is chosen.
const Version* selectedComposeVersion(const Entry& entry) {
  for (const auto& v : entry.Versions) {
    if (v.Name == entry.NewestVersion && validVersionSegment(v.Name) && versionHasCompose(v)) return &v;
  }
  return newestComposeVersion(entry.Versions);
}

// A change to the id, the chosen version's name, its LastModified, the declared architectures or
// kComposeRulesVersion changes this hash, so a stored verdict stops matching and is checked again.
// ordered_json keeps the keys in insertion order, so equal inputs always give the same text.
// Architectures are left out when empty. The replace handler makes invalid UTF-8 hash instead of
// throwing.
std::string compatibilityFingerprint(const Entry& entry) {
  const Version* v = selectedComposeVersion(entry);
  nlohmann::ordered_json j;
  j["id"] = entry.ID;
  j["version"] = v ? v->Name : std::string();
  j["lastModified"] = v ? v->LastModified : int64_t(0);
  if (!entry.Architectures.empty()) j["architectures"] = entry.Architectures;
  j["rules"] = kComposeRulesVersion;
  return sha256Hex(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// The record name is the hex SHA-256 of "source", a NUL and the id, plus ".json". Any id therefore
// maps to a plain file name inside the compatibility folder, and the NUL keeps the prefix and the
// id apart.
std::string compatibilityName(std::string_view entryID) {
  std::string key = "source";
  key += '\0';
  key += entryID;
  return sha256Hex(key) + ".json";
}

}  // namespace

std::string Client::compatibilityPath(std::string_view entryID) const {
  return joinPath(joinPath(dir_, "compatibility"), compatibilityName(entryID));
}

// Collects the record names of every application in the catalogue; removeUnlistedRecords is given
// this set as the names to keep.
void Client::pruneRecords(const Catalog& c) const {
  std::set<std::string> listed;
  for (const auto& e : c.Apps) listed.insert(compatibilityName(e.ID));
  removeUnlistedRecords(joinPath(dir_, "compatibility"), listed);
}

// Yields nothing when the file is missing, fails to decode, or verdictUsable rejects it for this
// id, the entry's current fingerprint and the current time. A rejected record is treated as
// absent, so the caller checks the entry again.
std::optional<CompatibilityVerdict> Client::loadCompatibility(const Entry& entry) const {
  auto text = readFile(compatibilityPath(entry.ID));
  if (!text) return std::nullopt;
  auto r = decodedVerdicts_.decode(entry.ID, std::move(*text));
  if (!r || !verdictUsable(*r, entry.ID, compatibilityFingerprint(entry), opts_.now())) return std::nullopt;
  return r;
}

// The record is written with mode 0600 before the in-memory decoder is updated. A failed write
// returns early and leaves decodedVerdicts_ unchanged.
Status Client::saveCompatibility(const Entry& entry, const CompatibilityVerdict& r) const {
  std::string text = encodeVerdict(r);
  if (auto st = writeStoreCacheRecord(compatibilityPath(entry.ID), text, 0600); !st) return st;
  (void)decodedVerdicts_.decode(entry.ID, std::move(text));  // what the next listing reads
  return {};
}

// One lock per entry id. installableCatalogApp holds it across load, check and save, so concurrent
// listings check each application once.
std::unique_lock<std::mutex> Client::lockCompatibility(std::string_view entryID) {
  return compatibilityLocks_.lock(entryID);
}

// Problems with the application become a verdict, not an error; only the caller's cancellation is
// returned as an error. The fingerprint is taken from the same entry that is checked, so the saved
// verdict matches what was judged.
Result<CompatibilityVerdict> Client::checkCompatibility(const Context& ctx, const Entry& entry) const {
  CompatibilityVerdict r;
  r.SourceID = entry.ID;
  r.Fingerprint = compatibilityFingerprint(entry);
  const Version* version = selectedComposeVersion(entry);
  if (!version) {
    r.Reason = "The application does not publish a supported Compose version.";
    r.CheckedAt = opts_.now();
    return r;
  }
  // The fetch gets its own deadline, and done() is read before cancel(), since the cancel would
  // make it true in every case.
  Context fetchCtx = ctx.withTimeout(opts_.compatibilityFetchTimeout);
  auto bytes = Compose(fetchCtx, entry, *version);
  bool timedOut = fetchCtx.done();
  fetchCtx.cancel();
  if (!bytes) {
    // When the caller's context has ended, the failure belongs to the caller. It is returned as an
    // error, and no transient verdict is recorded.
    if (auto err = ctx.err()) return fail(*err);
    log::printf("check 1Panel Compose for {}: {}", entry.ID, bytes.error().message());
    r.CheckedAt = opts_.now();
    r.Transient = true;
    r.Reason = timedOut ? "Compose source check timed out" : "Compose source could not be read";
    return r;
  }
  auto inputs = formInputsOf(*version);
  // No secret generator is passed here, so a form that cannot be answered becomes a lasting,
  // non-transient reason, as for delta in the tests.
  auto values = ResolveFormValues(inputs);
  if (!values) {
    r.CheckedAt = opts_.now();
    r.Reason = values.error().message();
    return r;
  }
  auto normalized = NormalizeCompose(*bytes, *values);
  r.CheckedAt = opts_.now();
  if (!normalized) {
    r.Reason = normalized.error().message();
    return r;
  }
  r.Compatible = true;
  return r;
}

// Returns nothing when no verdict could be had or it is incompatible.
std::optional<App> Client::installableCatalogApp(const Context& ctx, const CatalogCandidate& c) {
  auto lock = lockCompatibility(c.entry.ID);
  auto verdict = rememberedOrCheckedVerdict(
      "1Panel", c.entry.ID, [&] { return loadCompatibility(c.entry); },
      [&] { return checkCompatibility(ctx, c.entry); },
      [&](const CompatibilityVerdict& r) { return saveCompatibility(c.entry, r); });
  if (!verdict || !verdict->Compatible) return std::nullopt;
  return onepanel_listing::listedApp(c.app);
}

// A load-only route for listCompatibleWithin: it takes the same per-entry locks but never
// downloads or checks.
RememberedApp<App> Client::rememberedCatalogApp(const CatalogCandidate& c) {
  return rememberedApp<App>(compatibilityLocks_, c.entry.ID, [&] { return loadCompatibility(c.entry); },
                            [&](const CompatibilityVerdict&) { return onepanel_listing::listedApp(c.app); });
}

Result<std::vector<App>> Client::installableCatalogApps(const Context& ctx, std::string_view arch,
                                                        const std::vector<Entry>& entries) {
  // The catalogue's keys are unique, so each app pairs with its own entry.
  std::vector<CatalogCandidate> candidates;
  candidates.reserve(entries.size());
  // Architecture filtering happens before any check, so applications for another architecture are
  // never downloaded.
  for (const auto& e : entries) {
    App app = catalogApp(arch, e);
    if (app.Compatible) candidates.push_back({std::move(app), e});
  }
  // The pass is bounded by compatibilityPassTimeout and compatibilityWorkers.
  return listCompatibleWithin<App>(
      ctx, opts_.compatibilityPassTimeout, candidates.size(), opts_.compatibilityWorkers,
      [&](size_t i) { return rememberedCatalogApp(candidates[i]); },
      [&](const Context& c, size_t i) { return installableCatalogApp(c, candidates[i]); });
}

Result<AppList> Client::List(const Context& ctx, bool force, std::string_view arch) {
  return listing(ctx, force, false, arch);
}

Result<AppList> Client::Refresh(const Context& ctx, std::string_view arch) { return listing(ctx, true, true, arch); }

// The catalogue is chosen under mu_, and the compatibility pass runs after mu_ is released.
// Refresh skips the cached copy, so a failed fetch or a failed cache write fails the call. A plain
// listing instead keeps the cache and sets a warning. Records are pruned only after a successful
// save.
Result<AppList> Client::listing(const Context& ctx, bool force, bool refresh, std::string_view arch) {
  AppList out;
  out.Source = kListSource;
  std::shared_ptr<const Catalog> catalog;
  {
    std::lock_guard lk(mu_);
    if (!refresh) catalog = loadCatalogShared();
    out.FromCache = true;
    if (force || !catalog || !fresh(*catalog)) {
      auto fetched = fetchCatalog(ctx);
      if (!fetched) {
        if (!catalog) return fail(fetched.error());
        out.RefreshWarning = kWarnRefreshFailed;
      } else {
        if (auto st = saveCatalog(*fetched); !st) {
          if (refresh) return fail(st.error());
          out.RefreshWarning = kWarnCacheWriteFailed;
        } else {
          pruneRecords(*fetched);
        }
        catalog = std::make_shared<const Catalog>(std::move(*fetched));
        out.FromCache = false;
      }
    }
  }
  // Catches cancellation even when the cache answered and nothing was fetched.
  if (auto err = ctx.err()) return fail(*err);
  auto apps = installableCatalogApps(ctx, arch, catalog->Apps);
  if (!apps) return fail(apps.error());
  out.Apps = std::move(*apps);
  // Taken from the catalogue, so a cached catalogue reports when it was fetched, not when it was
  // listed.
  out.RefreshedAt = formatRFC3339(catalog->RefreshedAt, TimeZoneForm::kUTC, false);
  return out;
}

}  // namespace vorna::catalogs::onepanel
