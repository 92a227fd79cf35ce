// The client of one catalogue source in the own format: it lists the
// catalogue (an index snapshot that stays fresh for a while, a disk copy
// used with a warning when the host cannot be reached), shows one
// application with its detail document, installs it (the package is
// downloaded and checked against the catalogue's size and SHA-256 before the
// application manager sees it) and keeps validated copies of icons.
//
// Every address requested is derived from the source's base URL and must
// stay inside the catalogue's folder on the same host; redirects are never
// followed. Plain HTTP is allowed only towards loopback hosts.
//
// Thread-safety: every public method may be called from any thread. One
// index refresh runs at a time (callers queued behind it reuse its result);
// the snapshot is replaced under a lock held only around memory; installs
// of one application run one after another. Lifetime: the service keeps the
// manager alive; nothing needs closing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalogs/store_files.h"
#include "catalogs/vornaapps_documents.h"
#include "http/client.h"
#include "http/url.h"
#include "vra/state.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs::vornaapps {

// Error kinds (Error::is), kept through wrapping.
inline constexpr const char* kErrSourceUnavailable = "vornaapps source unavailable";
inline constexpr const char* kErrAppExists = "vornaapps app exists";
// A failure whose message may be shown to the user as it is.
inline constexpr const char* kPublicErrorKind = "vornaapps public";

Error ErrSourceUnavailable();
Error ErrAppExists();
// A user-facing failure with `message` as its text.
Error PublicError(std::string message);
// The text of a public failure; "" for any other error.
std::string PublicMessage(const Error& e);
// The platform's "does not exist" (Error::notFound()).
Error notExist();

inline constexpr const char* kRefreshWarning =
    "The Vorna application source could not be refreshed. Showing the last cached catalog.";
inline constexpr const char* kStartFailedWarning =
    "Application files were installed, but startup failed. Check the application and runtime status.";
inline constexpr const char* kListedStartFailure =
    "Application startup failed. Check the application and runtime status.";
inline constexpr const char* kSourceName = "Vorna Applications";

// Every time limit with its designed value, so tests shorten them.
struct ServiceOptions {
  std::chrono::milliseconds connectTimeout{15'000};  // also covers the TLS handshake
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  std::chrono::milliseconds packageTimeout{std::chrono::hours(2)};
  // One index, detail or icon download, whole: a host that stalls or
  // trickles its body lets go of the request (and of the catalogue's fetch
  // lock) at this limit.
  std::chrono::milliseconds documentTimeout{25'000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{60};
  // How long a fetched index is used without asking the host again.
  std::chrono::milliseconds freshFor{std::chrono::minutes(10)};
  NowFn now = systemNow();
  // The architecture entries are judged against; empty: this machine's.
  std::string deviceArchitecture;
  // Trust only this CA bundle (tests over TLS); empty: the system's.
  std::string caFile;
  // The proxy for each request; null: the environment's proxy variables.
  http::ProxySelector proxy;
  // The icon folder keeps at most these (the newest go on; see saveStoreIcon).
  size_t iconFolderFiles = kMaxStoreIcons;
  int64_t iconFolderBytes = kMaxStoreIconBytes;
};

// A source key of a user-added source: 2 to 24 of [a-z0-9-], a letter
// first, not a reserved word.
bool ValidSourceKey(std::string_view key);
// Public ID (what the store shows) from the remote ID (the catalogue's), and back.
std::string publicSourceID(std::string_view key, std::string_view remoteID);
std::optional<std::string> remoteSourceID(std::string_view key, std::string_view publicID);
// The catalogue root below the base path, beginning and ending with "/".
Result<std::string> normalizeRootPath(std::string_view root);
Status validateBaseURL(const http::URL& u);
bool isLoopbackHost(std::string_view hostname);

struct App {
  std::string SourceID;
  std::string InternalID;
  std::string Name;
  std::string Summary;
  std::string Introduction;
  std::string Category;
  std::string Version;
  std::string Author;
  std::string Developer;
  std::vector<std::string> Architectures;
  bool Compatible = false;
  std::string CompatibilityError;
};

struct AppView : App {
  bool Installed = false;
  bool ManagedByStore = false;
  std::optional<vra::State> InstalledState;
};
Json appViewJSON(const AppView& v);

struct AppList {
  std::vector<AppView> Apps;
  std::string RefreshedAt;
  std::string Source = kSourceName;
  bool FromCache = false;
  std::string RefreshWarning;
};

struct CachedStatusResult {
  size_t count = 0;
  std::string refreshedAt;
  bool found = false;
};

struct InstallResult {
  AppView App;
  vra::State State;
  std::string Warning;
};

// The icon file to serve and its content type.
struct IconFileResult {
  std::string path;
  std::string contentType;
};

class Service {
 public:
  // The official source: root "/VRA/" below `baseURL`, no key.
  static Result<std::shared_ptr<Service>> NewService(const std::string& dataDir, std::shared_ptr<vra::Manager> manager,
                                                     const std::string& baseURL, ServiceOptions opts = {});
  // Any source; user-added sources use root "/" and their key.
  static Result<std::shared_ptr<Service>> newService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager,
                                                     const std::string& baseURL, const std::string& rootPath,
                                                     const std::string& sourceKey, ServiceOptions opts = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The catalogue as app views sorted by name; `refresh` fetches the index
  // even while the snapshot is fresh. Entries are judged against the
  // service's device architecture whatever `deviceArchitecture` says.
  Result<AppList> List(const Context& ctx, bool refresh, std::string_view deviceArchitecture = {});
  // What the source had last (snapshot, else disk cache); no network traffic.
  CachedStatusResult CachedStatus() const;
  // One application with its detail document.
  Result<AppView> Get(const Context& ctx, const std::string& publicID);
  Result<InstallResult> Install(const Context& ctx, const std::string& publicID);
  Result<IconFileResult> IconFile(const Context& ctx, const std::string& publicID);
  // Downloads the package of one application into the downloads folder and
  // checks it against the catalogue's size and SHA-256, without installing
  // it; the caller owns the file and removes it.
  Result<std::string> FetchPackage(const Context& ctx, const std::string& publicID);

  const std::string& sourceKey() const { return sourceKey_; }
  std::string cachePath() const;

 private:
  struct Snapshot {
    Index catalog;
    WallTime fetchedAt{};
    bool fromCache = false;
    std::string warning;
  };
  Service() = default;

  Result<Snapshot> catalog(const Context& ctx, bool force);
  std::optional<Snapshot> freshSnapshot() const;
  Result<Index> fetchIndex(const Context& ctx);
  Result<Snapshot> readCache() const;
  Status writeCache(const Snapshot& s) const;
  Result<Definition> indexDefinition(const Context& ctx, const std::string& remoteID);
  Result<Definition> definition(const Context& ctx, const std::string& remoteID);
  Result<std::string> appResourceURL(std::string_view resourcePath) const;
  Status validateURL(const http::URL& u) const;
  std::string urlFor(const std::string& path) const;
  Result<Json> getJSON(const Context& ctx, const std::string& url, int64_t limit) const;
  App appFromDefinition(const Definition& d) const;
  AppView enrich(App app) const;
  std::string architectureMessage(const std::vector<std::string>& declared, const std::string& message) const;
  std::unique_lock<std::mutex> lock(const std::string& remoteID);
  Result<std::string> downloadPackage(const Context& ctx, const Definition& d);
  Status downloadIcon(const Context& ctx, const std::string& url, const std::string& target);
  http::ClientRequest request(const std::string& url, const char* accept) const;

  http::URL baseURL_;
  std::string rootPath_;
  std::string prefix_;
  std::string sourceKey_;
  std::string dataDir_;
  std::string device_;
  std::shared_ptr<vra::Manager> manager_;
  std::unique_ptr<http::Client> client_;
  ServiceOptions opts_;

  std::mutex fetchMu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace vorna::catalogs::vornaapps
