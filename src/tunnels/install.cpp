/*
 * Wires tunnels into the host. It builds tool specs from the command line, sets the download and
 * launch options, and opens the store. It creates a manager only when the store is usable. Routes
 * are registered either way and get a null manager when there is none. Only with a manager does it
 * schedule the periodic guard reaper and a one-off bootstrap task, which hands each automatic
 * start to its own background task.
 */
#include "tunnels/install.h"

#include "base/log.h"
#include "base/strings.h"
#include "tunnels/api.h"
#include "tunnels/launch.h"
#include "tunnels/manager.h"

namespace vorna::tunnels {

Result<std::unique_ptr<core::Subsystem>> install(core::Host& host, const Options& opts) {
  // A tool configuration that cannot be used fails the whole install before anything is
  // registered.
  auto specs = buildManagedToolSpecs(opts.frpcConfig, opts.easytierConfig, opts.cloudflareToken);
  if (!specs) return fail(specs.error().wrap("build tunnel tool config"));
  ManagerOptions mo;
  // The 600-second value is passed to the download options together with the proxy, the token and
  // the unverified-download flag.
  mo.download = parseDownloadOptions(opts.accelerators, opts.gitHubToken, std::chrono::seconds(600),
                                     opts.allowUnverifiedDownload);
  mo.launch.timing = SidecarTiming::scaled(opts.timeScale);
  if (!trimSpace(opts.releaseAPI).empty()) mo.download.release.apiBase = trimSpace(opts.releaseAPI);
  if (!trimSpace(opts.releaseDownload).empty()) mo.download.release.downloadBase = trimSpace(opts.releaseDownload);
  // A non-blank list replaces the default hosts. It is split on commas, trimmed and lowercased,
  // and blank entries are dropped. For example, "Foo, ,bar" gives {"foo", "bar"}.
  if (!trimSpace(opts.releaseHosts).empty()) {
    mo.download.release.hosts.clear();
    for (const auto& h : split(opts.releaseHosts, ","))
      if (!trimSpace(h).empty()) mo.download.release.hosts.push_back(toLower(trimSpace(h)));
  }
  mo.download.release.frpRepo = trimSpace(opts.frpRepo);
  // Download waits use the same scale as the guard timings.
  mo.download.timings = DownloadTimings::scaled(mo.launch.timing.scale);

  std::string dataDir = host.data().root();
  StoreLoad load;
  auto store = TunnelStore::open(dataDir, load);
  std::shared_ptr<TunnelManager> manager;
  // A repaired store starts empty. An unreadable one is left untouched, and the log reports that
  // tunnels are off.
  switch (load.state) {
    case StoreLoadState::kRepaired:
      log::printf("[tunnel] {} is damaged ({}); copied aside as {}, starting with no tunnels", store->path(),
                  load.error.message(), load.backup);
      break;
    case StoreLoadState::kUnreadable:
      log::printf("[tunnel] {} cannot be read ({}); tunnels are off and the file is left as it is", store->path(),
                  load.error.message());
      break;
    default:
      break;
  }
  auto& background = host.background();
  // Every task the manager submits runs on the host's background runner under one label.
  mo.runTask = [&background](std::function<void(const Context&)> body) {
    background.run("tunnel kernel update", std::move(body));
  };
  if (store->usable()) {
    auto m = TunnelManager::create(dataDir, std::move(store), std::move(mo));
    if (!m) return fail(m.error().wrap("initialize tunnel manager"));
    manager = std::shared_ptr<TunnelManager>(std::move(*m));
  }
  // Registered even with no manager, so the routes exist and answer 503 there.
  registerTunnelRoutes(host.api(), manager);
  if (manager) {
    // Every 2 s it reaps guards this process started and that have since exited.
    host.background().every("tunnel guard reaper", std::chrono::seconds(2), [](const Context&) {
      reapFinishedGuards();
    });
    auto& bg = host.background();
    bool force = opts.force;
    bg.run("tunnel bootstrap", [manager, specs = std::move(*specs), force, &bg](const Context& ctx) {
      // Each automatic start the bootstrap asks for runs as its own background task.
      manager->Bootstrap(ctx, specs, force, [&bg](std::function<void()> fn) {
        bg.run("tunnel automatic start", [fn = std::move(fn)](const Context&) { fn(); });
      });
    });
  }
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::tunnels
