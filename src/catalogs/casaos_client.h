// The CasaOS app store client: downloads the published index, Compose files
// and icons from one mirror host, with the raw-file host as the one
// fallback, and keeps the last good index as <data>/casaos/catalog.json.
//
// Every byte from the store is hostile. Each address is checked before the
// request and on every redirect: https only, the exact host with no port,
// paths strictly inside the store's repository root, no encoded slashes, at
// most three redirects, all into the raw-file root. Bodies are capped (index
// 8 MiB, Compose file and icon 2 MiB) and each request is bounded in time.
//
// Thread-safety: List, Refresh and Find may run concurrently; one index
// download runs at a time and the others wait for it. Compose, IconFile and
// the address checks take no lock.
#pragma once

#include <chrono>
#include <map>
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
#include "http/url.h"

namespace vorna::http {
class Client;
}

namespace vorna::catalogs::casaos {

// The repository root on the mirror and on the raw-file host.
inline constexpr std::string_view kMirrorRootPath = "/gh/IceWhaleTech/CasaOS-AppStore@gh-pages";
inline constexpr std::string_view kRawRootPrefix = "/IceWhaleTech/CasaOS-AppStore/gh-pages/";

inline constexpr int64_t kIndexLimit = 8'388'608;
inline constexpr int64_t kComposeLimit = 2'097'152;
inline constexpr int64_t kIconLimit = 2'097'152;

// The warnings of a list whose catalogue came from the cache.
inline constexpr std::string_view kWarnRefreshFailed = "应用源刷新失败，已使用本地缓存";
inline constexpr std::string_view kWarnCacheWriteFailed = "应用源已刷新，但缓存写入失败";

struct Entry {
  std::string ID, Title, Tagline, Category, Version, Author, Developer;
  std::vector<std::string> Architectures;
  std::string Icon, Thumbnail, ComposeURL, MetaURL, ContentHash;
};

struct Catalog {
  int Schema = 1;
  std::string Source;
  WallTime RefreshedAt{};
  std::vector<Entry> Apps;
};

struct App {
  std::string SourceID, InternalID, Name, Summary, Category, Version, Author, Developer;
  std::vector<std::string> Architectures;
  bool Compatible = false;
  std::string CompatibilityError;
};

// The result of loading the catalogue for a list or a refresh.
struct LoadedCatalog {
  Catalog catalog;
  bool fromCache = false;  // served from catalog.json without a download in this call
  std::string warning;
};

enum class LoadMode {
  kList,         // the cache when fresh; a stale one when the download fails
  kListRefresh,  // download; a failure is the error
  kRefresh,      // download; a failure or a failed save is the error
};

// The localised title and description of an application.
struct ComposeTexts {
  std::string title;
  std::string description;
};

// The verdict of one compatibility check, kept as
// <casaos>/compatibility/<sha256 of the source ID>.json.
using CachedComposeCompatibility = CompatibilityVerdict;

inline constexpr std::chrono::seconds kCompatibilityMaxAge = kVerdictMaxAge;
inline constexpr std::chrono::seconds kTransientCompatibilityMaxAge = kTransientVerdictMaxAge;

// The fingerprint a compatibility record must carry: the entry's Compose
// metadata fingerprint and the version of the Compose rules.
std::string compatibilityFingerprint(const Entry& e);

// The store's list of CasaOS applications.
struct CatalogList {
  std::vector<App> Apps;
  std::string RefreshedAt;  // the catalogue's, UTC, RFC 3339 to the second
  std::string Source;
  bool FromCache = false;
  std::string RefreshWarning;
};

// One application to check, with its catalogue entry.
struct CatalogCandidate {
  App app;
  Entry entry;
};

struct IconResult {
  std::string path;
  std::string contentType;
};

struct ClientOptions {
  // Host names of the mirror and of the raw-file service (settings).
  std::string mirrorHost;
  std::string rawHost;
  // Tests only: every connection goes to this "host:port" (URLs keep their
  // host), and this CA file is trusted.
  std::string connectTo;
  std::string caFile;
  std::chrono::milliseconds timeout{25'000};
  NowFn now = systemNow();
  // The compatibility pass: parallel checks, the limit of one Compose
  // fetch, and of the whole pass.
  size_t compatibilityWorkers = 12;
  std::chrono::milliseconds compatibilityFetchTimeout{15'000};
  std::chrono::milliseconds compatibilityPassTimeout{30'000};
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(const std::string& dataDir, ClientOptions opts);
  ~Client();

  const std::string& dir() const { return dir_; }
  const std::string& baseURL() const { return baseURL_; }

  Result<LoadedCatalog> loadCatalog(const Context& ctx, LoadMode mode);
  // The entry whose ID equals `sourceID` byte for byte; "file does not exist"
  // (ENOENT) when there is none.
  Result<Entry> Find(const Context& ctx, std::string_view sourceID);
  Result<std::string> Compose(const Context& ctx, const Entry& entry);
  Result<IconResult> IconFile(const Context& ctx, const Entry& entry);

  // The catalogue's applications that can run here: the architecture fits
  // and the Compose file normalises (checked in parallel, remembered per
  // application). Errors: the catalogue load's, the caller's context's.
  Result<CatalogList> List(const Context& ctx, bool refresh, std::string_view hostArch);
  Result<CatalogList> Refresh(const Context& ctx, std::string_view hostArch);

  // The localised texts of one application: a usable metadata record, else
  // a fresh compatible verdict, else read from its Compose file (and then
  // recorded). Errors: the download's and the metadata reader's.
  Result<ComposeTexts> LocalizedMetadata(const Context& ctx, const Entry& entry);

  // Compatibility records.
  std::string compatibilityPath(std::string_view sourceID) const;
  // The record of the entry when it decodes, has schema 1, names the entry's
  // ID and current fingerprint and is fresh (30 days, 5 minutes when
  // transient; a time ahead of the clock is not fresh).
  std::optional<CachedComposeCompatibility> loadCompatibility(const Entry& entry) const;
  Status saveCompatibility(const Entry& entry, const CachedComposeCompatibility& record) const;
  // A check without the cache; an error only when `ctx` itself ended.
  Result<CachedComposeCompatibility> checkCompatibility(const Context& ctx, const Entry& entry);
  // The per-application lock held across load, check and save.
  std::unique_lock<std::mutex> lockCompatibility(std::string_view sourceID);
  // The listed applications in catalogue order; an error only when `ctx` ended.
  Result<std::vector<App>> installableCatalogApps(const Context& ctx, std::string_view arch, const Catalog& catalog);
  // The app as listed, or nullopt when it is hidden or was not checked.
  std::optional<App> installableCatalogApp(const Context& ctx, const CatalogCandidate& candidate);
  // The app as its remembered verdict lists or hides it, without waiting for
  // a check another pass runs; nullopt when it has to be checked.
  RememberedApp<App> rememberedCatalogApp(const CatalogCandidate& candidate);

  // Address rules.
  Result<http::URL> resolveEntryURL(std::string_view ref) const;
  Status validateOfficialURL(const http::URL& u) const;
  // `redirects`: how many redirects this request has followed, this one included.
  Status validateOfficialRedirect(const http::URL& u, size_t redirects) const;
  Result<http::URL> officialRawURL(const http::URL& mirror) const;

  // Downloads (limit in bytes).
  Result<std::string> getBytes(const Context& ctx, const http::URL& u, int64_t limit) const;
  Result<std::string> getOfficialBytes(const Context& ctx, const http::URL& u, int64_t limit) const;
  Result<Catalog> fetchCatalog(const Context& ctx) const;

 private:
  Client() = default;
  Result<Catalog> readCache() const;
  Result<CatalogList> listCatalog(const Context& ctx, LoadMode mode, std::string_view hostArch);
  Status saveCatalog(const Catalog& c) const;
  // Removes the compatibility and metadata records of IDs that `c` no longer
  // lists; failures are ignored.
  void pruneRecords(const Catalog& c) const;
  bool fresh(const Catalog& c) const;

  std::string dir_;
  std::string baseURL_;
  http::URL root_;
  std::string rootPrefix_;
  ClientOptions opts_;
  std::unique_ptr<http::Client> http_;
  std::mutex mu_;  // loading, fetching and saving of catalog.json
  CompatibilityLocks compatibilityLocks_;
  mutable DecodedVerdicts decodedVerdicts_;
};

// Index documents: an array of entries, or an object with "apps" or "items".
Result<std::vector<Entry>> parseCatalog(std::string_view text);
std::string encodeCatalog(const Catalog& c);
Result<Catalog> decodeCatalog(std::string_view text);

std::vector<App> catalogApps(const Catalog& c, std::string_view hostArch);
std::string normalizeArch(std::string_view name);
std::vector<std::string> normalizeArchitectures(const std::vector<std::string>& names);
struct Compatibility {
  bool compatible = false;
  std::string reason;
};
Compatibility architectureCompatible(const std::vector<std::string>& names, std::string_view hostArch);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The checked path rule (prefix ends in "/").
Status validateOfficialSourcePath(const http::URL& u, std::string_view prefix);

struct PreparedIcon {
  std::string bytes, extension, contentType;
};
Result<PreparedIcon> prepareIconData(std::string_view data);

}  // namespace vorna::catalogs::casaos
