// The desktop's admin API rows: the layout (GET/POST /desktop), desktop
// images (POST /desktop/assets, GET /desktop/assets/<name>) and website
// icons (POST /desktop/icon/resolve, /desktop/icon/import, GET /icons/<ref>) and the
// link probe (POST /desktop/links/probe).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/admin_api.h"
#include "desktop/link_probe.h"
#include "desktop/store.h"

namespace vorna::icons {
class IconResolver;
}

namespace vorna::desktop {

// Request bodies: a layout of 2000 items with five links each fits easily.
inline constexpr size_t kMaxLayoutBodyBytes = 16 << 20;
inline constexpr size_t kMaxIconBodyBytes = 32 << 10;
inline constexpr size_t kMaxIconURLs = 5;

struct DesktopRouteDeps {
  std::shared_ptr<DesktopStore> store;
  std::function<std::string()> adminBasePath;
  // The website icon resolver; null when no icon subsystem is installed.
  std::function<icons::IconResolver*()> resolver;
  // The link probe's network (empty: the real one).
  DesktopProbeNetwork probeNetwork;
};

void addDesktopRoutes(core::AdminAPI& api, DesktopRouteDeps deps);

// "/@admin/api/desktop/assets/<name>" moved onto the admin base path.
std::string desktopAssetURL(std::string_view base, std::string_view name);

}  // namespace vorna::desktop
