// Plugs the subsystems of other libraries (backend proxy, remote link, icon
// diagnostics) into the server object before it serves.
#pragma once

#include "app/app_config.h"
#include "core/server.h"

namespace vorna::app {

void installExtensions(core::Server& server, const applicationConfig& cfg);

}  // namespace vorna::app
