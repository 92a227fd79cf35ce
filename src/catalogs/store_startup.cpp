/*
 * Builds the store subsystem at start-up from what earlier subsystems registered on the host: the
 * application manager, the official catalogue and any CasaOS or 1Panel kinds. These are gathered
 * into one shared StoreDeps that the admin API routes use.
 */
#include "catalogs/store_startup.h"

#include "base/log.h"
#include "catalogs/store_casaos.h"
#include "vra/manager.h"

namespace vorna::catalogs::store {

Result<std::unique_ptr<core::Subsystem>> installStore(core::Host& host, StoreOptions opts) {
  auto deps = std::make_shared<StoreDeps>();
  deps->sourceDeadline = opts.sourceDeadline;
  auto manager = host.find<vra::Manager>();
  auto official = host.find<vornaapps::Service>();
  deps->official = ownFormatKind(official);

  auto registry = vornaapps::SourceRegistry::New(host.data().root(), manager, official, std::move(opts.sources));
  // A registry that cannot be made is only logged, and the store then runs with no subscribed
  // sources.
  if (registry) {
    (void)(*registry)->Load();
    deps->sources = *registry;
    host.provide<vornaapps::SourceRegistry>(*registry);
  } else {
    log::printf("[vornaapps] application sources disabled: {}", registry.error().message());
  }

  deps->casaos = host.find<CasaOSCatalog>();
  // A CasaOSCatalog offered directly wins. Otherwise a CasaOS service, if one exists, is wrapped
  // as the kind.
  if (!deps->casaos) {
    if (auto svc = host.find<casaos::Service>()) deps->casaos = std::make_shared<CasaOSServiceCatalog>(svc);
  }
  deps->onepanel = host.find<OnePanelCatalog>();

  addStoreAdminAPI(host, deps);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::catalogs::store
