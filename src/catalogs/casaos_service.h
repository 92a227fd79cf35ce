// The CasaOS app store as the rest of the program sees it: the catalogue
// client, the Compose-to-VRA compiler, the VRA application manager and the
// install links bound together. It lists the store's applications with their
// installed state, shows one, serves its icon and installs it (compile,
// manager install with start, link).
//
// What the user sees as "installed from the store" is the pair of a VRA
// application and a link; every list drops links whose application is gone,
// and an install that cannot record its link uninstalls the application
// again, so neither half is left alone.
//
// Thread-safety: every public method may be called from any thread. Installs
// of one source ID run one after another (one lock per ID, kept for the
// service's life); installs of different IDs run in parallel. Lifetime: the
// service keeps the manager and the link store alive; nothing needs closing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_compiler.h"
#include "catalogs/casaos_links.h"
#include "vra/state.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs::casaos {

// Error kind of an application that is already installed (kept through wrapping).
inline constexpr const char* kErrAppExists = "casaos app exists";
Error ErrAppExists();

inline constexpr std::string_view kAppExistsMessage = "应用标识已经重复存在，请先删除原来的应用再安装";
inline constexpr std::string_view kStartFailedWarning = "应用文件已安装，但启动失败，请检查 Docker 状态和应用配置";
// Shown in place of the manager's own text of a failed start or run.
inline constexpr std::string_view kListedStartFailure = "应用启动或运行失败，请检查 Docker 状态和应用配置";
inline constexpr std::string_view kSourceName = "CasaOS 源";
inline constexpr std::string_view kServiceUnavailable = "CasaOS service is unavailable";

struct AppView : App {
  bool Installed = false;
  bool ManagedByStore = false;  // installed, and a link exists for the source ID
  std::optional<vra::State> InstalledState;
};

struct AppList {
  std::vector<AppView> Apps;
  std::string RefreshedAt;
  std::string Source = std::string(kSourceName);
  bool FromCache = false;
  std::string RefreshWarning;
};

struct InstallResult {
  AppView App;
  vra::State State;
  std::string Warning;  // empty, or kStartFailedWarning
};

struct ServiceOptions {
  ClientOptions client;
  LinkStoreOptions links;
  NowFn now = systemNow();  // the links' installedAt
};

class Service {
 public:
  // Errors: "VRA application manager is required", then the client's, the
  // compiler's and the link store's construction errors unchanged.
  static Result<std::shared_ptr<Service>> NewService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager, ServiceOptions opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The client's list with each application's installed state; links whose
  // application is gone are dropped first.
  Result<AppList> List(const Context& ctx, bool refresh, std::string_view hostArch);
  Result<AppList> Refresh(const Context& ctx, std::string_view hostArch);
  // One application with its localised texts where they can be had.
  // Errors: "invalid CasaOS application ID", "file does not exist" (ENOENT),
  // the catalogue's.
  Result<AppView> Get(const Context& ctx, std::string_view sourceID);
  Result<IconResult> IconFile(const Context& ctx, std::string_view sourceID);
  // Compiles, installs with start and records the link. A failed start is a
  // success carrying kStartFailedWarning; a link that cannot be saved undoes
  // the install (the data folder stays).
  Result<InstallResult> Install(const Context& ctx, std::string_view sourceID);

  // The link store the application uninstall clears.
  std::shared_ptr<LinkStore> linkStore() const { return links_; }
  Client& client() { return *client_; }

 private:
  Service() = default;
  Result<AppList> answer(Result<CatalogList> listed);
  void reconcileLinks();
  AppView enrich(App app) const;
  Result<InstallResult> installLocked(const Context& ctx, const std::string& id);

  std::unique_ptr<Client> client_;
  std::unique_ptr<Compiler> compiler_;
  std::shared_ptr<vra::Manager> manager_;
  std::shared_ptr<LinkStore> links_;
  ServiceOptions opts_;
  CompatibilityLocks installLocks_;  // one install of a source ID at a time
};

// The app of one catalogue entry as the detail and the install show it:
// texts as the catalogue has them (untrimmed), judged against this machine.
App catalogApp(const Entry& e);

}  // namespace vorna::catalogs::casaos
