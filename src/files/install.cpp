#include "files/install.h"

#include "base/log.h"
#include "files/records.h"

namespace vorna::files {

std::unique_ptr<core::Subsystem> install(core::Host& host, FilesOptions opts) {
  core::Host* h = &host;
  host.background().every("share-purge", std::chrono::hours(1), [h](const Context&) {
    int n = purgeExpiredShares(h->store(), h->options().now());
    if (n > 0) log::printf("[share] purged {} expired shares", n);
  });
  auto routes = std::make_shared<FileRoutes>(std::move(opts));
  registerFileRoutes(host, routes);
  host.provide(routes);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::files
