/*
 * Installs fnOS support into the host once at start. The application root is resolved and tested;
 * if it is not a directory, only a catch-all 404 for "/fnos-apps" paths is registered. Otherwise
 * one shared Registry feeds the admin API rows, a port-icon provider for the ports page, the
 * socket proxy under /app and the CGI gateway under /cgi, both admin-only. PortIcons adapts the
 * registry's list and icon lookup to the ports page's interface.
 */
#include "fnos/install.h"

#include "core/reply.h"
#include "fnos/api.h"
#include "fnos/cgi.h"
#include "fnos/registry.h"
#include "fnos/socket_proxy.h"
#include "system/port_identity.h"

namespace vorna::fnos {
namespace {

// Lets the ports page recognise a port application's listener and show its icon.
class PortIcons : public system::PortIconIdentityProvider {
 public:
  // Holds shared ownership of the registry, so the provider stays usable after install() returns.
  explicit PortIcons(std::shared_ptr<Registry> r) : registry_(std::move(r)) {}
  std::vector<system::PortIconIdentityCandidate> candidates() override {
    std::vector<system::PortIconIdentityCandidate> out;
    // list(false) rescans only when the cached scan is stale.
    for (const App& a : registry_->list(false).Apps) {
      system::PortIconIdentityCandidate c;
      c.Provider = "fnos";
      c.ID = a.ID;
      c.Name = a.Name;
      c.Runtime = a.AccessType;
      // Socket, CGI and unsupported applications keep Port 0 and become candidates with no ports.
      if (a.Port > 0 && a.Port <= 65535) c.Ports.push_back(a.Port);
      out.push_back(std::move(c));
    }
    return out;
  }
  Result<std::string> iconPath(const std::string& id) override {
    auto p = registry_->iconPath(id);
    // An application without an icon, or whose icon no longer resolves inside its directories,
    // gets an error.
    if (!p || p->empty()) return fail("application has no icon");
    return *p;
  }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace

// The empty first argument lets opts.root decide, falling back to the default root.
std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts) {
  std::string root = fnosAppsRoot("", opts.root);
  bool supported = fnosAppsRootAvailableAt(root);
  host.setCapability("fnos_supported", supported);
  if (!supported) {
    // Everything that begins with these characters ("/fnos-apps",
    // "/fnos-apps/…", "/fnos-apps-…") gets the plain 404 of an unsupported
    // feature, never the envelope of an unknown call.
    host.api().pattern("", "/fnos-apps{}",
                       [](http::ResponseWriter& w, http::Request&, const core::APICall&) { core::plainNotFound(w); });
    return std::make_unique<core::Subsystem>();
  }
  // The locale is moved in for name resolution; the host's clock drives the rescan interval.
  auto registry = std::make_shared<Registry>(Registry::Options{root, std::move(opts.locale), host.options().now});
  addAPIRows(host, registry);
  // The provider is added only when the host offers a port identity service.
  if (auto icons = host.find<system::PortIconIdentity>()) icons->addProvider("fnos", std::make_shared<PortIcons>(registry));
  auto proxy = socketProxyHandler(host, registry, {.dial = std::chrono::seconds(10), .header = opts.headerTimeout});
  // Admin only, no request body limit, and the handler may block while waiting on the application.
  const core::RouteOptions guarded{.access = core::RouteAccess::kAdmin, .unboundedBody = true, .nonBlocking = false};
  // Both the bare path and everything under it go to the same handler.
  host.route("/app", proxy, guarded);
  host.route("/app/", proxy, guarded);
  auto cgi = cgiHandler(host, registry, opts.headerTimeout);
  host.route("/cgi", cgi, guarded);
  host.route("/cgi/", cgi, guarded);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::fnos
