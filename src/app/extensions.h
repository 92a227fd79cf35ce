// Plugs the subsystems of other libraries (backend proxy, remote link, icon
// diagnostics) into the server object before it serves.
#pragma once

#include <memory>
#include <vector>

#include "app/app_config.h"
#include "core/server.h"

namespace vorna::app {

// Keeps the installed subsystems alive for as long as the server serves.
struct InstalledExtensions {
  std::vector<std::shared_ptr<void>> parts;
};

InstalledExtensions installExtensions(core::Server& server, const applicationConfig& cfg);

}  // namespace vorna::app
