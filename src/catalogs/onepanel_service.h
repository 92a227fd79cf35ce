// The 1Panel app store as the rest of the program sees it: the catalogue
// client, the package compiler, the VRA application manager and the install
// links bound together. It lists the catalogue's applications with their
// installed state, shows one, serves its logo and installs it (compile,
// manager install with start, link).
//
// What the user sees as "installed from the store" is the pair of a VRA
// application and a link: a list drops links whose application is gone, an
// install that cannot record its link uninstalls the application again, and
// the application uninstall forgets the link (ForgetByAppID).
//
// The generated credentials of an install come back once, in its result;
// nothing here logs or keeps them.
//
// Thread-safety: every public method may be called from any thread. Installs
// of one source ID run one after another (one lock per ID, kept for the
// service's life); installs of different IDs run in parallel. Lifetime: the
// service keeps the manager and the link store alive; nothing needs closing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogs/compatibility_cache.h"
#include "catalogs/onepanel_catalog.h"
#include "catalogs/onepanel_compiler.h"
#include "catalogs/onepanel_links.h"
#include "vra/state.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs::onepanel {

// Error kind of an application that is already installed (kept through wrapping).
inline constexpr const char* kErrApplicationExists = "onepanel application exists";
Error ErrApplicationExists();

inline constexpr std::string_view kApplicationExistsMessage =
    "application ID already exists; remove the existing application before installing again";
inline constexpr std::string_view kServiceUnavailable = "1Panel service is unavailable";
inline constexpr std::string_view kStartFailedWarning =
    "Application files were installed, but startup failed. Check Docker status and application configuration.";
// Shown in place of the manager's own text of a failed start or run.
inline constexpr std::string_view kShownStartFailure =
    "Application startup failed. Check Docker status and application configuration.";

struct AppView : App {
  bool Installed = false;
  bool ManagedByStore = false;  // installed, and a link exists for the source ID
  std::optional<vra::State> InstalledState;
};

struct AppViewList {
  std::vector<AppView> Apps;
  std::string RefreshedAt;
  std::string Source = std::string(kListSource);
  bool FromCache = false;
  std::string RefreshWarning;
};

struct InstallResult {
  AppView App;
  vra::State State;
  std::string Warning;  // empty, or kStartFailedWarning
  // The credentials drawn for this install, form key to value: shown once.
  FormValues Credentials;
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
  Result<AppViewList> List(const Context& ctx, bool force, std::string_view arch);
  Result<AppViewList> Refresh(const Context& ctx, std::string_view arch);
  // One application, judged by its architecture alone (only a list runs the
  // Compose check). Errors: "invalid 1Panel application ID", "file does not
  // exist" (ENOENT), the catalogue's.
  Result<AppView> Get(const Context& ctx, std::string_view sourceID);
  Result<IconResult> IconFile(const Context& ctx, std::string_view sourceID);
  // Compiles, installs with start and records the link. A failed start is a
  // success carrying kStartFailedWarning; a link that cannot be saved undoes
  // the install (the data folder stays).
  Result<InstallResult> Install(const Context& ctx, std::string_view sourceID);
  // Forgets every link of a VRA application (the application uninstall
  // calls it); true when any was removed.
  Result<bool> ForgetByAppID(const std::string& appID);

  std::shared_ptr<LinkStore> linkStore() const { return links_; }

 private:
  Service() = default;
  Result<AppViewList> answer(Result<AppList> listed);
  void reconcileLinks();
  AppView enrich(App app) const;
  std::unique_lock<std::mutex> lock(std::string_view sourceID);
  Result<InstallResult> installLocked(const Context& ctx, const std::string& sourceID);

  std::unique_ptr<Client> client_;
  std::unique_ptr<Compiler> compiler_;
  std::shared_ptr<vra::Manager> manager_;
  std::shared_ptr<LinkStore> links_;
  ServiceOptions opts_;
  CompatibilityLocks locks_;
};

}  // namespace vorna::catalogs::onepanel
