/*
 * Wires the icon subsystem into the host. It builds one shared IconService whose resolver
 * normalises endpoint Host names with the core request-host rules, and provides that service to
 * the host. It also registers GET /icon/diagnostics, which answers with the resolver's diagnostics
 * snapshot.
 */
#include "icons/install.h"

#include "core/domains.h"
#include "core/reply.h"

namespace vorna::icons {
namespace {

class IconsSubsystem final : public core::Subsystem {
 public:
  std::shared_ptr<IconService> service;
};

}  // namespace

IconService::IconService(std::string dataDir, IconResolverOptions opts)
    : dataDir_(std::move(dataDir)), opts_(std::move(opts)) {}

IconResolver& IconService::resolver() {
  // call_once makes concurrent first callers build the resolver exactly once, and every later call
  // returns that same object.
  std::call_once(once_, [this] { resolver_ = std::make_unique<IconResolver>(dataDir_, opts_); });
  return *resolver_;
}

std::unique_ptr<core::Subsystem> install(core::Host& host) {
  auto sub = std::make_unique<IconsSubsystem>();
  IconResolverOptions o;
  o.normalizeHost = [](std::string_view h) { return core::normalizeRequestHost(h); };
  sub->service = std::make_shared<IconService>(host.data().root(), std::move(o));
  host.provide(sub->service);
  IconService* svc = sub->service.get();
  host.api().exact("GET", "/icon/diagnostics", [svc](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonOK(w, svc->resolver().diagnosticsJSON());
  });
  return sub;
}

}  // namespace vorna::icons
