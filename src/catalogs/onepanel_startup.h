// The 1Panel app store in the program: built once at start-up over the VRA
// manager from the host setting, offered to the store through Host::provide
// (the service itself and its store kind), and registered with the
// application uninstall, so that uninstalling an application forgets where
// it came from. The program runs without it when no host is configured or
// the service cannot be built (one log line says why); the start never fails
// because of it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "catalogs/onepanel_service.h"
#include "core/host.h"

namespace vorna::catalogs::onepanel {

struct StartOptions {
  // The official catalogue host (-onepanel-host); empty: the 1Panel store is off.
  std::string host;
  // Tests only (VORNA_ONEPANEL_CONNECT, VORNA_ONEPANEL_CA).
  std::string connectTo;
  std::string caFile;
};

// Never fails: a source that cannot be created is logged and left out.
Result<std::unique_ptr<core::Subsystem>> installOnePanel(core::Host& host, StartOptions opts);

}  // namespace vorna::catalogs::onepanel
