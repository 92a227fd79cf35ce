#include "system/install.h"

#include <unistd.h>

#include "system/collector.h"
#include "system/linux_readers.h"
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

  registerSystemRoutes(host.api(), collector, handlers);
  host.provide(collector);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::system
