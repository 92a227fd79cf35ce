/*
 * Creates the CasaOS service at start-up when both store hosts are non-blank and the host offers a
 * VRA manager. It provides the service on the host and registers its link store with the uninstall
 * hooks. Every outcome, success included, returns an empty Subsystem; a missing host, a missing
 * manager or a construction failure only logs one line.
 */
#include "catalogs/casaos_startup.h"

#include "base/log.h"
#include "base/strings.h"
#include "vra/admin_api.h"
#include "vra/manager.h"

namespace vorna::catalogs::casaos {

namespace {

// The link store as the application uninstall sees it.
class UninstallLinks : public vra::InstallLinkStore {
 public:
  // Adapts the link store to the uninstall hooks' interface, forwarding only deletion by
  // application ID.
  explicit UninstallLinks(std::shared_ptr<LinkStore> links) : links_(std::move(links)) {}
  Result<bool> DeleteByAppID(const std::string& id) override { return links_->DeleteByAppID(id); }

 private:
  std::shared_ptr<LinkStore> links_;
};

void disabled(std::string_view why) { log::printf("[casaos] online application service disabled: {}", why); }

}  // namespace

Result<std::unique_ptr<core::Subsystem>> installCasaOS(core::Host& host, StartupOptions opts) {
  auto none = std::make_unique<core::Subsystem>();
  const auto& c = opts.service.client;
  if (trimSpace(c.mirrorHost).empty() || trimSpace(c.rawHost).empty()) {
    disabled("no store host is configured (-casaos-mirror-host, -casaos-raw-host)");
    return none;
  }
  auto manager = host.find<vra::Manager>();
  if (!manager) {
    disabled("VRA application manager is required");
    return none;
  }
  auto svc = Service::NewService(host.data().root(), manager, std::move(opts.service));
  if (!svc) {
    disabled(svc.error().message());
    return none;
  }
  // The hooks are optional; the service is provided either way.
  if (auto hooks = host.find<vra::UninstallHooks>())
    hooks->addLinkStore("CasaOS", std::make_shared<UninstallLinks>((*svc)->linkStore()));
  host.provide<Service>(*svc);
  return none;
}

}  // namespace vorna::catalogs::casaos
