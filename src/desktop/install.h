// The web desktop's server side: the layout store (desktop.json), desktop
// images and the website icon routes. Offers its DesktopStore to later
// subsystems (an uninstalled application removes its shortcut through it).
#pragma once

#include <memory>

#include "core/host.h"

namespace vorna::desktop {

std::unique_ptr<core::Subsystem> install(core::Host& host);

}  // namespace vorna::desktop
