#include "fnos/install.h"

#include "core/reply.h"
#include "fnos/api.h"
#include "fnos/cgi.h"
#include "fnos/registry.h"
#include "fnos/socket_proxy.h"

namespace vorna::fnos {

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
  auto registry = std::make_shared<Registry>(Registry::Options{root, std::move(opts.locale), host.options().now});
  addAPIRows(host, registry);
  auto proxy = socketProxyHandler(host, registry, {.dial = std::chrono::seconds(10), .header = opts.headerTimeout});
  const core::RouteOptions guarded{.access = core::RouteAccess::kAdmin, .unboundedBody = true, .nonBlocking = false};
  host.route("/app", proxy, guarded);
  host.route("/app/", proxy, guarded);
  auto cgi = cgiHandler(host, registry, opts.headerTimeout);
  host.route("/cgi", cgi, guarded);
  host.route("/cgi/", cgi, guarded);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::fnos
