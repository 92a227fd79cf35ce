/*
 * Builds the 1Panel service only when a host is set. On success it offers the service to the host
 * under two kinds and links it to application uninstall through ForgetOnUninstall. Every path
 * returns the same empty Subsystem, so a missing host or a failed build never stops the start.
 */
#include "catalogs/onepanel_startup.h"

#include "base/log.h"
#include "catalogs/store_onepanel.h"
#include "vra/admin_api.h"
#include "vra/manager.h"

namespace vorna::catalogs::onepanel {

namespace {

// The service's links as the application uninstall sees them.
class ForgetOnUninstall : public vra::InstallLinkStore {
 public:
  explicit ForgetOnUninstall(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  // Uninstalling an application makes the service forget the 1Panel link stored for that
  // application ID.
  Result<bool> DeleteByAppID(const std::string& id) override { return service_->ForgetByAppID(id); }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace

Result<std::unique_ptr<core::Subsystem>> installOnePanel(core::Host& host, StartOptions opts) {
  auto none = std::make_unique<core::Subsystem>();
  if (opts.host.empty()) return none;  // off by default: nothing to say
  ServiceOptions so;
  so.client.source.host = std::move(opts.host);
  so.client.source.connectTo = std::move(opts.connectTo);
  so.client.source.caFile = std::move(opts.caFile);
  auto svc = Service::NewService(host.data().root(), host.find<vra::Manager>(), std::move(so));
  if (!svc) {
    log::printf("[onepanel] 1Panel catalogue disabled: {}", svc.error().message());
    return none;
  }
  // The uninstall link is registered only when the host provides the hooks.
  if (auto hooks = host.find<vra::UninstallHooks>())
    hooks->addLinkStore("1Panel", std::make_shared<ForgetOnUninstall>(*svc));
  host.provide<Service>(*svc);
  host.provide<store::OnePanelCatalog>(std::make_shared<store::OnePanelServiceCatalog>(*svc));
  return none;
}

}  // namespace vorna::catalogs::onepanel
