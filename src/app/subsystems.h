// The one list of Vorna's subsystems.
#pragma once

#include <memory>
#include <vector>

#include "app/app_config.h"
#include "core/host.h"

namespace vorna::app {

// Installs every subsystem into `host`, in start order (a later one may use
// what an earlier one offers through Host::find). The result is stopped in
// reverse order at shutdown. Fails when a subsystem cannot start with the
// configuration it was given.
Result<std::vector<std::unique_ptr<core::Subsystem>>> installSubsystems(core::Host& host,
                                                                     const ApplicationConfig& cfg);

}  // namespace vorna::app
