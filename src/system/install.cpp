#include "system/install.h"

#include <unistd.h>

#include "core/store.h"
#include "docker/containers.h"
#include "docker/service.h"
#include "proxy/config_records.h"
#include "system/collector.h"
#include "system/linux_readers.h"
#include "system/port_docker.h"
#include "system/ports.h"
#include "system/processes.h"
#include "system/router.h"
#include "system/systemd.h"
#include "system/update.h"

namespace vorna::system {

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts) {
  LinuxReaderOptions ropts;
  ropts.root = opts.root;
  auto readers = std::make_shared<const LinuxReaders>(ropts);
  CollectorOptions copts;
  copts.programVersion = core::kProgramVersion;
  auto collector = std::make_shared<Collector>(linuxSources(readers), copts);

  SystemHandlers handlers;
  auto manager = opts.serviceManager;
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
  popts.backends = [store] { return std::vector<proxy::Backend>(proxy::kBackends(*store->snapshot())); };
  if (auto svc = host.find<docker::Service>()) {
    DockerEngine engine;
    engine.status = [svc](const Context& ctx) { return svc->environmentStatus(ctx); };
    engine.list = [svc](const Context& ctx) -> Result<std::vector<docker::ContainerRaw>> {
      auto r = docker::listContainers(ctx, svc->newDockerClient());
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
  handlers.ports = std::make_shared<PortCollector>(handlers.processes, popts);
  handlers.processes->setOnTerminated([ports = std::weak_ptr<PortCollector>(handlers.ports)] {
    if (auto p = ports.lock()) p->invalidate();
  });

  registerSystemRoutes(host.api(), collector, handlers);
  host.provide(collector);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::system
