/*
 * Builds and wires the system subsystem. It reads through Linux readers and a shared Collector,
 * then makes the handlers for services, swap, update, processes, ports, port icons, the monitor
 * and the host name, using the host's Docker and icon services when they exist. Service manager,
 * swap service and hostname service can come from the options; otherwise the Linux versions are
 * used. The routes are registered, the collector, monitor and port icon identity are offered to
 * the host, and the returned subsystem closes the monitor when it stops.
 */
#include "system/install.h"

#include <unistd.h>

#include "core/store.h"
#include "docker/containers.h"
#include "docker/service.h"
#include "proxy/config_records.h"
#include "system/collector.h"
#include "system/hostname.h"
#include "system/linux_readers.h"
#include "system/monitor.h"
#include "icons/install.h"
#include "system/port_docker.h"
#include "system/port_icons.h"
#include "system/port_identity.h"
#include "system/ports.h"
#include "system/processes.h"
#include "system/router.h"
#include "system/systemd.h"
#include "system/update.h"

namespace vorna::system {
namespace {

// Ends the monitor's sampling at shutdown (its loop also ends with the
// background service).
class SystemSubsystem : public core::Subsystem {
 public:
  explicit SystemSubsystem(std::shared_ptr<MonitorScheduler> monitor) : monitor_(std::move(monitor)) {}
  // Closing the monitor ends its sampling; the host calls this at shutdown.
  void stop(const Context&) override { monitor_->close(); }

 private:
  std::shared_ptr<MonitorScheduler> monitor_;
};

}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts) {
  LinuxReaderOptions ropts;
  ropts.root = opts.root;
  auto readers = std::make_shared<const LinuxReaders>(ropts);
  CollectorOptions copts;
  copts.programVersion = core::kProgramVersion;
  auto collector = std::make_shared<Collector>(linuxSources(readers), copts);

  SystemHandlers handlers;
  auto manager = opts.serviceManager;
  // Without a manager in the options, a Linux one is built with the poll setting from the services
  // options.
  if (!manager) {
    SystemdOptions sopts;
    sopts.poll = opts.services.poll;
    manager = std::make_shared<LinuxServiceManager>(sopts);
  }
  handlers.services = std::make_shared<SystemServicesAPI>(manager, opts.services);
  SwapService swap = opts.swapService ? *opts.swapService
                                      : linuxSwapService({.root = opts.root, .isRoot = ::geteuid() == 0});
  handlers.swap = std::make_shared<SwapAPI>(std::move(swap), collector);
  handlers.update = std::make_shared<UpdateAPI>(opts.updateURL);
  handlers.processes = std::make_shared<ProcessCollector>(linuxProcessSources(collector));
  PortCollectorOptions popts;
  core::Store* store = &host.store();
  // Captures the store by pointer and reads the backends from its current snapshot on each call.
  popts.backends = [store] { return std::vector<proxy::Backend>(proxy::kBackends(*store->snapshot())); };
  // Docker port mappings are set only when the host has a Docker service; otherwise popts.docker
  // stays empty.
  if (auto svc = host.find<docker::Service>()) {
    DockerEngine engine;
    engine.status = [svc](const Context& ctx) { return svc->environmentStatus(ctx); };
    engine.list = [svc](const Context& ctx) -> Result<std::vector<docker::ContainerRaw>> {
      auto r = docker::listContainers(ctx, svc->newDockerClient());
      // Docker errors are passed on as plain failures carrying their text.
      if (!r) return fail(r.error().text());
      return std::move(*r);
    };
    engine.inspect = [svc](const Context& ctx, const std::string& id) -> Result<docker::ContainerInspect> {
      auto r = docker::inspectDockerContainer(ctx, svc->newDockerClient(), id);
      if (!r) return fail(r.error().text());
      return std::move(*r);
    };
    popts.docker = [engine](const Context& ctx) {
      auto [view, index] = systemPortDockerMappings(ctx, engine);
      return std::pair{view, std::make_shared<const DockerIndex>(std::move(index))};
    };
  }
  // Port icons: the identity tier (offered to the Docker icons and to the
  // application providers) and the resolver's local-service entry points.
  auto iconService = host.find<icons::IconService>();
  PortIconIdentityCache idCache;
  // Without an icon service idCache stays empty and identity results are neither saved nor
  // recorded.
  if (iconService) {
    idCache.save = [iconService](const std::string& key, const std::string& ext, const std::string& data,
                                 const std::string& protocol) {
      return iconService->resolver().cache().saveIconWithProtocol(key, ext, data, protocol);
    };
    idCache.record = [iconService](const std::string& key, const docker::DockerIconResult& r,
                                   const std::string& failureClass, std::chrono::nanoseconds duration) {
      icons::IconResolveDiagnostic d;
      d.Stage = "identity";
      // An empty asset counts as a failure in the diagnostic.
      d.Outcome = r.Asset.empty() ? "failure" : "success";
      d.FailureClass = failureClass;
      d.Source = r.Source;
      d.AttemptCount = 1;
      d.Duration = duration;
      iconService->resolver().diagnostics().record(key, r.Asset, r.Error, r.Source, d);
    };
  }
  auto identity = std::make_shared<PortIconIdentity>(idCache);
  PortIconEnv iconEnv;
  iconEnv.backends = popts.backends;
  iconEnv.identity = [identity](const Context& ctx, const PortIconTarget& t, const std::string& key,
                                const std::string& protocol) { return identity->resolve(ctx, t, key, protocol); };
  if (iconService) {
    iconEnv.probe = [iconService](const Context& ctx, const PortIconProbe& p, bool refresh) {
      auto& res = iconService->resolver();
      // An empty dial address resolves the service by its URL; otherwise the endpoint is reached
      // through the given address, host header and TLS setting.
      icons::IconResolveResult r =
          p.DialAddress.empty()
              ? res.ResolveLocalService(ctx, p.URL, refresh)
              : res.ResolveLocalEndpoint(ctx, refresh, {p.URL, p.DialAddress, p.HostHeader, p.SkipTLSVerify});
      return PortIconResult{r.URL, r.Asset, r.Source, r.Protocol, r.Error, r.Web};
    };
    iconEnv.cached = [iconService](const std::string& url) -> std::optional<std::pair<std::string, std::string>> {
      icons::CachedIconResult hit;
      // A cache miss gives nullopt.
      if (!iconService->resolver().cache().findCachedIconResult(url, hit)) return std::nullopt;
      return std::make_pair(hit.Asset, hit.Protocol);
    };
  }
  // Builds the icon list for port rows from cachedSystemPortIcons, one JSON entry per result.
  popts.icons = [iconEnv](const std::vector<PortView>& rows) {
    Json out = Json::array();
    for (const auto& i : cachedSystemPortIcons(iconEnv, rows)) out.push_back(i.json());
    return out;
  };
  handlers.ports = std::make_shared<PortCollector>(handlers.processes, popts);
  // Held weakly, so these callbacks do not keep the port collector alive; once it is gone the icon
  // API gets an empty list.
  std::weak_ptr<PortCollector> portsRef = handlers.ports;
  handlers.portIcons = std::make_shared<PortIconsAPI>(
      [portsRef](const Context& ctx) {
        auto p = portsRef.lock();
        return p ? p->snapshot(ctx, false)->Ports : std::vector<PortView>{};
      },
      iconEnv);
  // When a process is terminated, the port collector is invalidated if it still exists.
  handlers.processes->setOnTerminated([ports = std::weak_ptr<PortCollector>(handlers.ports)] {
    if (auto p = ports.lock()) p->invalidate();
  });

  MonitorCollector mc;
  mc.diskSnapshot = [collector] { return collector->diskSnapshot(); };
  mc.metricsSnapshot = [collector] { return collector->metricsSnapshot(); };
  mc.platformSnapshot = [collector] { return collector->platformSnapshot(); };
  MonitorOptions mopts;
  BackgroundService* background = &host.background();
  // The monitor's loop runs as a named task on the host's background service.
  mopts.startLoop = [background](std::function<void(const Context&)> body) {
    return background->run("system monitor", std::move(body));
  };
  handlers.monitor = std::make_shared<MonitorScheduler>(std::move(mc), mopts);
  // Given the collector and monitor so a successful rename refreshes both cached names.
  handlers.hostname = std::make_shared<HostnameAPI>(opts.hostnameService ? *opts.hostnameService : linuxHostnameService(),
                                                    collector, handlers.monitor);

  registerSystemRoutes(host.api(), collector, handlers);
  host.provide(collector);
  host.provide(handlers.monitor);
  host.provide(identity);
  // The same identity object is offered again under the Docker resolver type.
  host.provide(std::static_pointer_cast<docker::PortIconIdentityResolver>(identity));
  // The subsystem shares the monitor so stop can close it.
  return std::make_unique<SystemSubsystem>(handlers.monitor);
}

}  // namespace vorna::system
