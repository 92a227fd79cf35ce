// The 1Panel catalogue client: downloads the zipped catalogue through the
// official-source gate, keeps its installable part in <data>/onepanel/
// catalog.json for six hours, answers look-ups from that cache, and fetches
// a version's Compose file and an application's logo on request.
//
// Everything from the catalogue host is hostile: the archive passes the
// strict ZIP checks, the document's records are typed (a value of the wrong
// JSON type anywhere fails the whole document), logos are judged by their
// bytes and their header dimensions, and nothing is stored but through the
// package's atomic writer with mode 0600.
//
// Thread-safety: Find (and the listing operations built on catalogMutex())
// are serialised from the cache read to the cache write, download included;
// Compose, IconFile and the pure functions take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogs/compatibility_cache.h"
#include "catalogs/onepanel_source.h"

namespace vorna::catalogs::onepanel {

// The cache is used while it is at most this old.
inline constexpr std::chrono::seconds kCatalogMaxAge{21'600};

struct VersionFile {
  std::string Name;
};

// One field of a version's install form.
struct FormField {
  // The JSON value as written in the catalogue (numbers keep their literal
  // text: 1e3 stays 1e3); empty when absent.
  std::string Default;
  std::string EnvKey;
  std::string Type;
  std::string Rule;
  bool Required = false;
  bool Random = false;
};

struct Version {
  std::string ID;
  std::string Name;  // also a path segment of the Compose file's address
  int64_t LastModified = 0;
  std::vector<VersionFile> Files;
  std::vector<FormField> Fields;

  const std::vector<FormField>& FormFields() const { return Fields; }
};

// One installable application as kept in the cache.
struct Entry {
  std::string ID;  // the 1Panel key
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Type;  // always "website"
  std::vector<std::string> Architectures;
  std::vector<Version> Versions;  // every version of the record, in source order
  std::string NewestVersion;      // name of the newest Compose version
  int64_t LastModified = 0;       // of that version
};

struct Catalog {
  int Schema = 1;
  std::string Source;
  WallTime RefreshedAt{};
  std::vector<Entry> Apps;
};

// One application as the store lists it.
struct App {
  std::string SourceID;    // "1panel.<key>"
  std::string InternalID;  // the VRA application ID
  std::string Name, Summary, Category, Version, Author, Developer;
  std::vector<std::string> Architectures;
  bool Compatible = false;
  std::string CompatibilityError;
};

// The result of List and Refresh.
struct AppList {
  std::vector<App> Apps;    // the installable ones, in catalogue order
  std::string RefreshedAt;  // the catalogue's, UTC, RFC 3339 to the second
  std::string Source;       // always "Online application source"
  bool FromCache = false;
  std::string RefreshWarning;
};

inline constexpr std::string_view kListSource = "Online application source";
inline constexpr std::string_view kWarnRefreshFailed =
    "The 1Panel application source could not be refreshed; cached data is being used.";
inline constexpr std::string_view kWarnCacheWriteFailed =
    "The 1Panel application source was refreshed, but the cache could not be written.";

// One application to check, with the entry it was built from.
struct CatalogCandidate {
  App app;
  Entry entry;
};

struct IconResult {
  std::string path;
  std::string contentType;
};

// Some member of the version's files is "docker-compose.yml" (trimmed,
// any case).
bool versionHasCompose(const Version& v);
// The version with a valid name and a Compose file that was modified last
// (ties: the greater name); nullptr when there is none.
const Version* newestComposeVersion(const std::vector<Version>& versions);

// The installable web applications of the unzipped catalogue document,
// sorted by lower-cased name, then key.
Result<std::vector<Entry>> parseCatalog(std::string_view json);

// catalog.json: two-space indented with a final newline.
std::string encodeCatalog(const Catalog& c);
Result<Catalog> decodeCatalog(std::string_view json);

struct ClientOptions {
  SourceOptions source;
  NowFn now = systemNow();
  // The compatibility pass: parallel checks, the limit of one Compose
  // fetch, and of the whole pass.
  size_t compatibilityWorkers = 12;
  std::chrono::milliseconds compatibilityFetchTimeout{15'000};
  std::chrono::milliseconds compatibilityPassTimeout{30'000};
};

class Client {
 public:
  // <dataDir>/onepanel (absolute), created 0700 with its parents.
  static Result<std::unique_ptr<Client>> NewClient(std::string_view dataDir, ClientOptions opts);

  const std::string& dir() const { return dir_; }
  const OfficialSource& source() const { return *source_; }
  // "https://<host>/stable/1panel.json.zip"
  std::string catalogURL() const;

  // The entry of one source ID ("1panel.<key>"), from a fresh cache or a new
  // download; a stale cache stands in when the download fails. An ID the
  // catalogue lacks: "file does not exist" (ENOENT).
  Result<Entry> Find(const Context& ctx, std::string_view sourceID);
  // The version's docker-compose.yml, unparsed.
  Result<std::string> Compose(const Context& ctx, const Entry& entry, const Version& version) const;
  // Downloads and checks the logo and stores it as icons/<sha256><ext>.
  Result<IconResult> IconFile(const Context& ctx, const Entry& entry) const;

  // The steps the listing operations share with Find. The caller holds
  // catalogMutex() from loadCatalog to saveCatalog.
  std::mutex& catalogMutex() { return mu_; }
  Result<Catalog> fetchCatalog(const Context& ctx) const;
  // The cache when it decodes with schema 1, a refresh time and some apps.
  std::optional<Catalog> loadCatalog() const;
  // The same without a copy; null when there is no usable cache.
  std::shared_ptr<const Catalog> loadCatalogShared() const;
  Status saveCatalog(const Catalog& c) const;
  // Removes the compatibility records of IDs that `c` no longer lists;
  // failures are ignored.
  void pruneRecords(const Catalog& c) const;
  // At most six hours old (a time ahead of the clock counts as fresh).
  bool fresh(const Catalog& c) const;

  // The catalogue's applications that can run on `arch`: the architecture
  // fits and the selected version's Compose file normalises (checked in
  // parallel, remembered per application). Errors: the catalogue
  // download's when there is no usable cache, and the caller's context's.
  Result<AppList> List(const Context& ctx, bool force, std::string_view arch);
  // Downloads the catalogue first; a failed download or save is the error.
  Result<AppList> Refresh(const Context& ctx, std::string_view arch);

  // Compatibility records: <dir>/compatibility/<sha256 of "source\0<id>">.json.
  std::string compatibilityPath(std::string_view entryID) const;
  // The entry's record when it decodes and is usable (its ID, the current
  // fingerprint, 30 days; 5 minutes when transient).
  std::optional<CompatibilityVerdict> loadCompatibility(const Entry& entry) const;
  Status saveCompatibility(const Entry& entry, const CompatibilityVerdict& record) const;
  // A check without the cache; an error only when `ctx` itself ended.
  Result<CompatibilityVerdict> checkCompatibility(const Context& ctx, const Entry& entry) const;
  std::unique_lock<std::mutex> lockCompatibility(std::string_view entryID);
  // The listed applications in catalogue order; an error only when `ctx` ended.
  Result<std::vector<App>> installableCatalogApps(const Context& ctx, std::string_view arch,
                                                  const std::vector<Entry>& entries);
  // The app as listed, or nullopt when it is hidden or was not checked.
  std::optional<App> installableCatalogApp(const Context& ctx, const CatalogCandidate& candidate);
  // The app as its remembered verdict lists or hides it, without waiting for
  // a check another pass runs; nullopt when it has to be checked.
  RememberedApp<App> rememberedCatalogApp(const CatalogCandidate& candidate);

 private:
  Result<AppList> listing(const Context& ctx, bool force, bool refresh, std::string_view arch);

  Client() = default;
  std::string dir_;
  ClientOptions opts_;
  std::unique_ptr<OfficialSource> source_;
  std::mutex mu_;
  CompatibilityLocks compatibilityLocks_;
  mutable DecodedVerdicts decodedVerdicts_;
  // The last cache text read or written and its decoded form: a listing
  // reads the file each time but decodes it only when its bytes changed.
  mutable std::mutex decodedMu_;
  mutable std::string decodedText_;
  mutable std::shared_ptr<const Catalog> decoded_;
};

// The listing record of an entry; Compatible is the architecture verdict
// against `arch` (CurrentArchitecture() when empty).
App catalogApp(std::string_view arch, const Entry& entry);
// The entry's recorded version when it is valid and has a Compose file,
// else the newest such version; nullptr when there is none.
const Version* selectedComposeVersion(const Entry& entry);
// SHA-256 (hex) of {"id","version","lastModified","architectures","rules"}:
// a new version, stamp, architecture list or Compose rule set asks again.
std::string compatibilityFingerprint(const Entry& entry);

}  // namespace vorna::catalogs::onepanel
