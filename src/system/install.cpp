#include "system/install.h"

#include "system/collector.h"
#include "system/linux_readers.h"
#include "system/router.h"

namespace vorna::system {

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts) {
  LinuxReaderOptions ropts;
  ropts.root = opts.root;
  auto readers = std::make_shared<const LinuxReaders>(ropts);
  CollectorOptions copts;
  copts.programVersion = core::kProgramVersion;
  auto collector = std::make_shared<Collector>(linuxSources(readers), copts);
  registerSystemRoutes(host.api(), collector);
  host.provide(collector);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::system
