#include "catalogs/onepanel_startup.h"

#include "base/log.h"
#include "catalogs/onepanel_catalog.h"

namespace vorna::catalogs::onepanel {

Result<std::unique_ptr<core::Subsystem>> installCatalogClient(core::Host& host, StartOptions opts) {
  auto none = std::make_unique<core::Subsystem>();
  if (opts.host.empty()) return none;  // off by default: nothing to say
  ClientOptions co;
  co.source.host = std::move(opts.host);
  co.source.connectTo = std::move(opts.connectTo);
  co.source.caFile = std::move(opts.caFile);
  auto client = Client::NewClient(host.data().root(), std::move(co));
  if (!client) {
    log::printf("[onepanel] 1Panel catalogue disabled: {}", client.error().message());
    return none;
  }
  host.provide<Client>(std::shared_ptr<Client>(std::move(*client)));
  return none;
}

}  // namespace vorna::catalogs::onepanel
