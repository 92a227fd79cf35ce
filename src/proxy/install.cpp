/*
 * Wires the proxy subsystem into the host. It creates the remote link with its open endpoints and
 * dispatch hooks, then the BackendProxy over the chosen forwarder as catch-all route and domain
 * router. It registers the cookies to expire when browser state is cleared, adds the backends
 * admin API rows, and offers the proxy and the link to later subsystems. Route lambdas capture raw
 * pointers, which stay valid through the shared pointers the returned subsystem holds.
 */
#include "proxy/install.h"

#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/store.h"
#include "proxy/addons/login_addons.h"
#include "proxy/backend_proxy.h"
#include "proxy/link/link_api.h"

namespace vorna::proxy {
namespace {

// Shared ownership here keeps alive the objects the routes reach through raw pointers.
class ProxySubsystem final : public core::Subsystem {
 public:
  std::shared_ptr<BackendProxy> proxy;
  std::shared_ptr<admin::BackendsAPI> backends;
  std::shared_ptr<link::RemoteLink> link;
};

using core::RouteAccess;
using core::RouteOptions;

void installLink(core::Host& host, const std::shared_ptr<link::RemoteLink>& link) {
  core::Host* h = &host;
  // The login, logout, session and remote endpoints all use open access.
  const RouteOptions open{RouteAccess::kOpen};
  host.route("/@admin/api/link/login", [h](http::ResponseWriter& w, http::Request& r) { link::handleLinkLogin(*h, w, r); },
             open);
  host.route("/@admin/api/link/logout",
             [h](http::ResponseWriter& w, http::Request& r) { link::handleLinkLogout(*h, w, r); }, open);
  host.route("/@admin/api/link/session",
             [h](http::ResponseWriter& w, http::Request& r) { link::handleLinkSession(*h, w, r); }, open);
  // Captures host and link by reference, used only inside this function; the routes it registers
  // copy the raw pointer and the member pointer instead.
  auto remote = [&](const char* pattern, void (link::RemoteLink::*fn)(http::ResponseWriter&, http::Request&)) {
    link::RemoteLink* l = link.get();
    host.route(pattern, [l, fn](http::ResponseWriter& w, http::Request& r) { (l->*fn)(w, r); }, open);
  };
  remote("/@admin/api/remote/connect", &link::RemoteLink::handleRemoteConnect);
  remote("/@admin/api/remote/disconnect", &link::RemoteLink::handleRemoteDisconnect);
  remote("/@admin/api/remote/status", &link::RemoteLink::handleRemoteStatus);
  remote("/@admin/api/remote/ping", &link::RemoteLink::handleRemotePing);
  remote("/@admin/api/remote/reconnect", &link::RemoteLink::handleRemoteReconnect);

  link::RemoteLink* l = link.get();
  host.setRemoteDispatch([l](http::ResponseWriter& w, http::Request& r) { return l->remoteDispatch(w, r); });
  host.setRemoteForward([l](http::ResponseWriter& w, http::Request& r) { return l->remoteForwardIfLinked(w, r); });
  // Answers a JSON null when the request has no remote target.
  host.setRemoteTarget([l](const http::Request& r) -> Json {
    auto t = l->remoteTargetFor(r);
    return t ? t->toJson() : Json(nullptr);
  });
  // The peer's wallpapers while linked; the local front-end otherwise.
  host.route("/@admin/wallpapers/", host.adminFrontend(), RouteOptions{RouteAccess::kRemoteIfLinked, true});
}

// Cookies of the proxy that clearing the browser state expires: the route
// cookie and every backend's login cookies.
void addBrowserStateCookies(const core::Host& host, std::vector<std::string>& names) {
  // The route cookie goes first, then each backend's token login cookie, plus its basic login
  // cookie when BasicAuth is on.
  const core::CookieNames& cookies = host.cookies();
  names.insert(names.begin(), cookies.route());
  // One snapshot is read, so every backend comes from the same configuration.
  const auto cfg = host.store().snapshot();
  for (const auto& b : kBackends(*cfg)) {
    names.push_back(cookies.tokenLogin(b.AuthTokenCookie, b.ID));
    if (b.BasicAuth) names.push_back(cookies.basicLogin(b.ID));
    // Without a namespace the backends' own cookie names are this origin's.
    if (!cookies.ns().empty()) continue;
    for (const auto& c : b.AuthCookies) {
      // Names are trimmed and blanks skipped, so " sid " adds "sid", and an empty entry adds
      // nothing.
      std::string name = trimSpace(c);
      if (name.empty()) continue;
      names.push_back(name);
      if (b.CookieNamespace) names.push_back(core::CookieNames::backendPrefix(b.ID) + name);
    }
  }
}

}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host, ProxyOptions opts) {
  auto sub = std::make_unique<ProxySubsystem>();

  sub->link = std::make_shared<link::RemoteLink>(host, std::move(opts.link));
  installLink(host, sub->link);

  // An empty forwarder option falls back to the shared default forwarder.
  sub->proxy = std::make_shared<BackendProxy>(host, opts.forwarder ? opts.forwarder : defaultForwarder());
  addons::installLoginAddons(host, *sub->proxy);
  BackendProxy* p = sub->proxy.get();
  auto catchAll = [p](http::ResponseWriter& w, http::Request& r) { p->handleProxy(w, r); };
  // Bodies stream to the backend as they come; the proxy answers on the event
  // loop and moves what may block to a worker itself.
  const RouteOptions proxied{RouteAccess::kRemote, true, true};
  host.route("/", catchAll, proxied);
  host.route("/@app/", catchAll, proxied);
  // Each inner handler is wrapped by the proxy's domain router before requests reach it.
  host.setDomainRouter([p](http::Handler inner) { return p->domainRouter(std::move(inner)); });
  core::Host* h = &host;
  host.onClearBrowserState([h](const http::Request&, std::vector<std::string>& names) { addBrowserStateCookies(*h, names); });

  // Created after the proxy and its routes, and it adds its rows to the host's admin API.
  sub->backends = std::make_shared<admin::BackendsAPI>(host, std::move(opts.backends));
  sub->backends->addRows(host.api());

  // Offered only once fully wired, so a later subsystem that finds them gets working objects.
  host.provide(sub->proxy);
  host.provide(sub->link);
  return sub;
}

}  // namespace vorna::proxy
