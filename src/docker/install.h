// Docker management in the program: one Service answering every admin API
// path under "/docker", its background work on the program's background
// service, and one overview rebuild at start-up.
#pragma once

#include <memory>

#include "core/host.h"
#include "docker/settings.h"

namespace vorna::docker {

class Service;

// `settings` are the engine's location and the pull tuning as the program
// read them from its environment. Keeps Compose project records in the
// store, adds the admin API family "/docker" and offers the Service to later
// subsystems.
std::unique_ptr<core::Subsystem> install(core::Host& host, Settings settings);

}  // namespace vorna::docker
