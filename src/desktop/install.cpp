#include "desktop/install.h"

#include "base/log.h"
#include "desktop/routes.h"
#include "desktop/store.h"
#include "desktop/tips.h"
#include "desktop/wallpaper_routes.h"
#include "desktop/wallpapers.h"
#include "icons/install.h"
#include "platform/browser.h"

namespace vorna::desktop {

std::unique_ptr<core::Subsystem> install(core::Host& host, DesktopSettings settings) {
  core::Host* h = &host;
  // The page is the web desktop (the session reply says so).
  host.setCapability("desktop", true);
  auto library = std::make_shared<WallpaperLibrary>(host.data().root(), host.options().now);
  DesktopStoreOptions o;
  o.now = host.options().now;
  o.adminBasePath = [h] { return h->adminBasePath(); };
  o.userWallpaperKnown = [library](const std::string& id) {
    // Before the first scan has finished the library knows no user wallpaper
    // yet; refusing then would throw away the administrator's choice.
    if (library->state().scan.ScannedAt.empty()) return true;
    auto it = library->item(id);
    return it && it->Source == "user";
  };
  auto store = std::make_shared<DesktopStore>(host.data().root(), std::move(o));
  store->load();
  host.provide(store);

  WallpaperServiceOptions wo;
  wo.now = host.options().now;
  wo.hostFolderOpenDisabled = [] { return !platform::hostCanShowFolders(); };
  wo.openHostFolder = [](const std::string& path) { return platform::openFolder(path); };
  auto wallpapers = std::make_shared<WallpaperService>(store, library, std::move(wo));
  wallpapers->applyConfiguredWallpaperDirectory();
  host.background().run("wallpaper-scan", [wallpapers](const Context&) {
    WallpaperOutcome out = wallpapers->RefreshWallpapers();
    if (out.error && !out.error->is(kErrWallpaperScanInProgress)) {
      log::printf("startup wallpaper scan failed: {}", out.error->message());
    }
  });
  host.provide(wallpapers);

  auto tips = newTipsService(host.data().root());
  // No sources at all is the "off" switch: nothing to start and nothing to say.
  if (!settings.tipsURLs.empty()) tips->start(host.background(), settings.tipsURLs);
  addTipsRoutes(host.api(), tips);

  DesktopRouteDeps deps;
  deps.store = store;
  deps.adminBasePath = [h] { return h->adminBasePath(); };
  std::shared_ptr<icons::IconService> iconService = host.find<icons::IconService>();
  deps.resolver = [iconService]() -> icons::IconResolver* {
    return iconService ? &iconService->resolver() : nullptr;
  };
  addDesktopRoutes(host.api(), std::move(deps));
  addWallpaperRoutes(host.api(), wallpapers, [h] { return h->adminBasePath(); });
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::desktop
