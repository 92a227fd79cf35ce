// BackendProxy: the catch-all handler of the route table and the domain
// router. It decides what answers a request nobody else claimed (setup page,
// Basic-login pages, entry switch, route cookie, root web site, default
// backend, "no backend" page) and forwards to one backend with the request
// and response rewriting that lets many backends share one origin.
//
// Every request reads one snapshot of the configuration and decides from it
// alone: no lock is taken and nothing blocks on a save.
//
// Thread-safety: every handler may run on many request threads at once; the
// object holds no per-request state. Configure (setters) before serving.
// Lifetime: owned by the proxy subsystem, which outlives serving.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "proxy/config_records.h"
#include "core/host.h"
#include "core/store.h"
#include "http/handler.h"
#include "proxy/addons.h"
#include "proxy/forwarder.h"
#include "proxy/hosted_sites.h"

namespace vorna::proxy {

// Serves a hosted web site of `cfg` (the snapshot that routed the request)
// with `subPath` (no leading "/") below its root.
using ServeWebSiteFn = std::function<void(http::ResponseWriter& w, http::Request& r, const core::Config& cfg,
                                          const HostedSite& site, const std::string& subPath)>;

// Adds the expiring route cookie (namespace + "proxy_backend") to the reply;
// for the backends admin API and the web-site switches as well.
void clearRouteCookie(const core::Host& h, http::ResponseWriter& w, const http::Request& r);

// True for the paths the domain router never takes (Vorna's own entries).
bool isReservedDomainPath(std::string_view path);

class BackendProxy {
 public:
  BackendProxy(core::Host& host, std::shared_ptr<Forwarder> forwarder, NowFn now = systemNow());

  // Plug-ins of other subsystems. Unset web-site server: plain 404.
  void setServeWebSite(ServeWebSiteFn fn) { serveWebSite_ = std::move(fn); }
  void setAddons(std::shared_ptr<LoginAddons> addons) { addons_ = std::move(addons); }
  LoginAddons& addons() { return *addons_; }
  core::Host& host() { return host_; }

  // The handler of "/" and "/@app/".
  void handleProxy(http::ResponseWriter& w, http::Request& r);
  void proxyToDefault(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<const core::Config>& snap);
  void handleSwitch(http::ResponseWriter& w, http::Request& r, const core::Config& cfg, const Backend& b);
  // Adds the expiring route cookie to the reply.
  void clearRouteCookie(http::ResponseWriter& w, const http::Request& r);
  // Forwards to `b` (a backend of `snap`, which the exchange keeps alive) and
  // answers; every failure is answered, nothing thrown.
  void proxyToBackend(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<const core::Config>& snap,
                      const Backend& b);

  // The chain's domain router around `inner` (the route table).
  http::Handler domainRouter(http::Handler inner);

  // The route cookie's name: cookie namespace + "proxy_backend".
  const std::string& routeCookieName() const;

 private:
  void serveSite(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<const core::Config>& snap,
                 const HostedSite& site, const std::string& sub);
  void stripOwnAuthorization(http::Header& h) const;

  core::Host& host_;
  std::shared_ptr<Forwarder> forwarder_;
  std::shared_ptr<LoginAddons> addons_;
  ServeWebSiteFn serveWebSite_;
  NowFn now_;
};

}  // namespace vorna::proxy
