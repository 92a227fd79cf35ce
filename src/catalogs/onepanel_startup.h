// The 1Panel catalogue client in the program: built once at start-up from
// the host setting and offered to the store through Host::provide. The
// store runs without it when no host is configured or the client cannot be
// built (one log line says why); the start never fails because of it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "core/host.h"

namespace vorna::catalogs::onepanel {

struct StartOptions {
  // The official catalogue host (-onepanel-host); empty: the 1Panel store is off.
  std::string host;
  // Tests only (VORNA_ONEPANEL_CONNECT, VORNA_ONEPANEL_CA).
  std::string connectTo;
  std::string caFile;
};

Result<std::unique_ptr<core::Subsystem>> installCatalogClient(core::Host& host, StartOptions opts);

}  // namespace vorna::catalogs::onepanel
