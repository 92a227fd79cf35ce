// The CasaOS app store in the program: created at start-up over the VRA
// manager when both store hosts are configured, offered to the store API
// through Host::provide, and its link store registered with the application
// uninstall, so that uninstalling an application forgets where it came from.
// Any failure leaves the program running without the CasaOS source, with one
// log line saying why.
#pragma once

#include <memory>

#include "base/error.h"
#include "catalogs/casaos_service.h"
#include "core/host.h"

namespace vorna::catalogs::casaos {

// The store hosts live in service.client (mirrorHost, rawHost; either empty:
// the source is off), with the test-only connectTo and caFile.
struct StartupOptions {
  ServiceOptions service;
};

// Never fails: a source that cannot be created is logged and left out.
Result<std::unique_ptr<core::Subsystem>> installCasaOS(core::Host& host, StartupOptions opts);

}  // namespace vorna::catalogs::casaos
