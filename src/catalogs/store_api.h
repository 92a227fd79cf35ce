// The app store of the admin API: one family under /casaos that lists the
// applications of every online catalogue as one list, shows one, installs one
// and serves its icon, and /app-sources, through which the administrator reads
// and replaces the subscribed own-format catalogues.
//
// Four kinds of catalogue stand behind the store: Vorna's own, the subscribed
// ones (one client per enabled source of the registry), CasaOS and 1Panel.
// Each kind is reached through CatalogKind; a kind whose service was not made
// at start-up is simply absent. The form of an application's ID decides which
// kind serves it ("vorna.…", "1panel.…", "<source key>.…", else a CasaOS ID).
//
// A list asks every source at once and waits for all of them, each under its
// own deadline, so one host that hangs or fails costs only its own entries
// (with a notice), never the store.
//
// Thread-safety: the handlers run on request workers; the deps are read-only
// after start-up and every kind is safe to call from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalogs/source_registry.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "vra/state.h"

namespace vorna::core {
class Host;
}

namespace vorna::catalogs::store {

// Error kinds the store answers with fixed texts. Each kind's adapter turns
// its package's own sentinels into these; other errors pass as they are
// (not-found as ENOENT, an ended context with its kind).
inline constexpr const char* kErrOnlineAppExists = "online application exists";
inline constexpr const char* kErrOnlineUnavailable = "online application source is unavailable";
// A failure whose message may be shown to the user.
inline constexpr const char* kErrOnlinePublic = "online application public";

Error onlineUnavailable();
Error onlineAppExists(std::string message);
Error onlinePublic(std::string message);

inline constexpr const char* kMergedSource = "Online application source";
inline constexpr const char* kPartialFailureWarning = "部分在线应用来源暂时不可用，已显示其余来源。";
inline constexpr const char* kNoSourceMessage = "暂无可用的在线应用来源";
inline constexpr int kSourceListLimit = 20;

// One application on the wire.
struct OnlineApp {
  std::string sourceId;
  std::string sourceKey;   // subscribed sources only
  std::string sourceName;  // subscribed sources only
  std::string internalId;
  std::string name;
  std::string summary;
  std::string introduction;
  std::string category;
  std::string version;
  std::string author;
  std::string developer;
  std::vector<std::string> architectures;
  bool compatible = false;
  std::string compatibilityError;
  bool installed = false;
  bool managedByStore = false;
  std::optional<vra::State> installedState;
};
Json onlineAppJSON(const OnlineApp& a);

// The wire record of a catalogue's own view of an application: the
// own-format and CasaOS views name these fields alike (CasaOS has no
// introduction).
template <class View>
OnlineApp onlineAppOf(const View& v) {
  OnlineApp a;
  a.sourceId = v.SourceID;
  a.internalId = v.InternalID;
  a.name = v.Name;
  a.summary = v.Summary;
  if constexpr (requires { v.Introduction; }) a.introduction = v.Introduction;
  a.category = v.Category;
  a.version = v.Version;
  a.author = v.Author;
  a.developer = v.Developer;
  a.architectures = v.Architectures;
  a.compatible = v.Compatible;
  a.compatibilityError = v.CompatibilityError;
  a.installed = v.Installed;
  a.managedByStore = v.ManagedByStore;
  a.installedState = v.InstalledState;
  return a;
}

struct OnlineAppList {
  std::vector<OnlineApp> apps;
  std::string refreshedAt;
  std::string source;
  bool fromCache = false;
  std::string refreshWarning;
};
Json onlineAppListJSON(const OnlineAppList& l);

struct OnlineInstall {
  OnlineApp app;
  vra::State state;
  std::string warning;
  // Credentials drawn for this install (name to value), answered once as
  // "credentials" and never logged; empty for most catalogues.
  std::map<std::string, std::string> credentials;
};

struct OnlineIcon {
  std::string path;
  std::string contentType;
};

// What the store needs of one catalogue. IDs are handed on untrimmed; the
// kind trims and checks them. The host architecture is the kind's business.
class CatalogKind {
 public:
  virtual ~CatalogKind() = default;
  // `refresh`: fetch the catalogue again whatever the cache holds.
  virtual Result<OnlineAppList> list(const Context& ctx, bool refresh) = 0;
  virtual Result<OnlineApp> get(const Context& ctx, const std::string& id) = 0;
  virtual Result<OnlineInstall> install(const Context& ctx, const std::string& id) = 0;
  virtual Result<OnlineIcon> icon(const Context& ctx, const std::string& id) = 0;
};

// The kinds that other subsystems build offer themselves under these types
// (Host::provide<store::CasaOSCatalog>(…)); the store finds them when it is
// installed, after them.
class CasaOSCatalog : public CatalogKind {};
class OnePanelCatalog : public CatalogKind {};

// An own-format catalogue client (official or subscribed) as a kind.
std::shared_ptr<CatalogKind> ownFormatKind(std::shared_ptr<vornaapps::Service> service);

struct StoreDeps {
  std::shared_ptr<CatalogKind> official;
  std::shared_ptr<vornaapps::SourceRegistry> sources;
  std::shared_ptr<CatalogKind> casaos;
  std::shared_ptr<CatalogKind> onepanel;
  // How long a list waits for one source.
  std::chrono::milliseconds sourceDeadline{30'000};
};

// The kind of an ID: "vorna", "onepanel", "thirdparty", "casaos" or "".
std::string onlineAppSourceKind(const StoreDeps& d, std::string_view id);

// The merged list (every source asked at once, each as a task of
// `background`, so shutdown ends them); fails only when no source exists or
// none answered.
Result<OnlineAppList> listOnlineApps(const StoreDeps& d, BackgroundService& background, const Context& ctx,
                                     bool refresh);

// The answer of a failed store request, by error kind.
void writeStoreError(http::ResponseWriter& w, const Context& ctx, const Error& err);

// Adds the /casaos family and the /app-sources rows to the admin API.
void addStoreAdminAPI(core::Host& host, std::shared_ptr<const StoreDeps> deps);

// The largest POST body of /app-sources.
inline constexpr size_t kMaxSourcesBodyBytes = 64 << 10;

}  // namespace vorna::catalogs::store
