/*
 * Builds the sharing subsystem on a host. It draws a fresh unlock key, creates the public share
 * handler, registers the admin API rows, schedules an hourly purge of expired shares, and mounts
 * the public /@share/, /@web and asset routes. When a backend proxy is installed, it also gives
 * the proxy a hook that serves hosted sites by index into the configuration. The returned
 * subsystem owns the SharePublic object, and the /@share/ route captures a raw pointer to it, so
 * the subsystem must outlive that route.
 */
#include "sharing/install.h"

#include "base/log.h"
#include "base/random.h"
#include "proxy/backend_proxy.h"
#include "sharing/admin_api.h"
#include "sharing/public_assets.h"
#include "sharing/records.h"
#include "sharing/share_public.h"
#include "sharing/web_public.h"

namespace vorna::sharing {
namespace {

class SharingSubsystem final : public core::Subsystem {
 public:
  std::shared_ptr<SharePublic> share;
};

// The unlock key lives in memory only: a restart asks visitors to unlock again.
std::string drawUnlockKey() {
  // The key is 32 random bytes. If the random source fails, install throws rather than continue
  // without a key.
  std::string key(32, '\0');
  if (auto st = randomBytes(key.data(), key.size()); !st)
    throw std::runtime_error("share unlock key: " + st.error().message());
  return key;
}

}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host) {
  auto sub = std::make_unique<SharingSubsystem>();
  sub->share = std::make_shared<SharePublic>(host, drawUnlockKey());
  addShareRows(host);
  addWebSiteRows(host);

  core::Host* h = &host;
  // Each hourly run purges against the host's clock and logs only when it removed at least one
  // share.
  host.background().every("share-purge", std::chrono::hours(1), [h](const Context&) {
    int n = purgeExpiredShares(h->store(), h->options().now());
    if (n > 0) log::printf("[share] purged {} expired shares", n);
  });
  SharePublic* sp = sub->share.get();
  // These options are shared by both /@web routes: remote access, without the non-blocking flag
  // that /@share/ uses.
  const core::RouteOptions remote{core::RouteAccess::kRemote};
  // Small cached files are answered on the event loop; the handler moves every other request to a worker.
  host.route("/@share/", [sp](http::ResponseWriter& w, http::Request& r) { sp->handleSharePublicOnLoop(w, r); },
             core::RouteOptions{.access = core::RouteAccess::kRemote, .nonBlocking = true});
  // The exact /@web path goes to handleWebSwitch, and everything under /@web/ goes to
  // handleWebPublic.
  host.route("/@web", [h](http::ResponseWriter& w, http::Request& r) { handleWebSwitch(*h, w, r); }, remote);
  host.route("/@web/", [h](http::ResponseWriter& w, http::Request& r) { handleWebPublic(*h, w, r); }, remote);
  host.route(std::string(kPublicAssetBase) + "/", publicAssetHandler(host), core::RouteOptions{core::RouteAccess::kOpen});

  if (auto proxy = host.find<proxy::BackendProxy>()) {
    proxy->setServeWebSite([](http::ResponseWriter& w, http::Request& r, const core::Config& cfg,
                              const proxy::HostedSite& site, const std::string& sub) {
      const auto& sites = kWebSites(cfg);
      // The hook receives an index into a configuration's site list. It is checked against this
      // cfg's list, so an index past the end answers 404 instead of reading beyond the vector.
      if (site.index >= sites.size()) return http::notFound(w, r);
      serveWebSite(w, r, sub, webSiteFromStored(sites[site.index]));
    });
  }
  return sub;
}

}  // namespace vorna::sharing
