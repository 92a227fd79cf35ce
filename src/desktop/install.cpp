#include "desktop/install.h"

#include "desktop/routes.h"
#include "desktop/store.h"
#include "icons/install.h"

namespace vorna::desktop {

std::unique_ptr<core::Subsystem> install(core::Host& host) {
  core::Host* h = &host;
  DesktopStoreOptions o;
  o.now = host.options().now;
  o.adminBasePath = [h] { return h->adminBasePath(); };
  auto store = std::make_shared<DesktopStore>(host.data().root(), std::move(o));
  store->load();
  host.provide(store);

  DesktopRouteDeps deps;
  deps.store = store;
  deps.adminBasePath = [h] { return h->adminBasePath(); };
  std::shared_ptr<icons::IconService> iconService = host.find<icons::IconService>();
  deps.resolver = [iconService]() -> icons::IconResolver* {
    return iconService ? &iconService->resolver() : nullptr;
  };
  addDesktopRoutes(host.api(), std::move(deps));
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::desktop
