// The web desktop's server side: the layout store (desktop.json), desktop
// images, the website icon routes, the wallpaper library with its routes, and
// the daily tips. Offers its DesktopStore to later subsystems (an uninstalled
// application removes its shortcut through it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/host.h"

namespace vorna::desktop {

struct DesktopSettings {
  // Remote tips sources in order (the -tips-url value first, then the
  // built-in ones); empty: remote updates are off.
  std::vector<std::string> tipsURLs;
};

std::unique_ptr<core::Subsystem> install(core::Host& host, DesktopSettings settings = {});

}  // namespace vorna::desktop
