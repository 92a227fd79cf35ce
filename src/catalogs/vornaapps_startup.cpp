/*
 * Starts the official catalogue source at program start: with a base address and a VRA manager
 * already in the host, it builds a Service over the data root and offers it through host.provide.
 * Each refusal logs one line, and every path returns an empty Subsystem rather than an error.
 */
#include "catalogs/vornaapps_startup.h"

#include "base/log.h"
#include "vra/manager.h"

namespace vorna::catalogs::vornaapps {

Result<std::unique_ptr<core::Subsystem>> installOfficial(core::Host& host, OfficialOptions opts) {
  auto none = std::make_unique<core::Subsystem>();
  if (opts.baseURL.empty()) {
    log::printf("[vornaapps] official application service disabled: no catalog address is configured "
                "(-vra-catalog-url)");
    return none;
  }
  auto manager = host.find<vra::Manager>();
  if (!manager) {
    log::printf("[vornaapps] official application service disabled: VRA application manager is required");
    return none;
  }
  auto svc = Service::NewService(host.data().root(), manager, opts.baseURL, std::move(opts.service));
  if (!svc) {
    log::printf("[vornaapps] official application service disabled: {}", svc.error().message());
    return none;
  }
  // The service reaches the rest of the program only through this provide; the returned subsystem
  // carries nothing.
  host.provide<Service>(*svc);
  return none;
}

}  // namespace vorna::catalogs::vornaapps
