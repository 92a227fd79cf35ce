// The one gate of every desktop layout, whether read from desktop.json or
// sent by the browser: normalizeDesktopConfigWithBase builds a new layout,
// repairing what has an obvious repair and refusing the whole layout
// (kErrInvalidDesktopConfig) at the first fault that has none. Also the
// address rules that the layout, the custom icon editor and the image
// routes share. Pure functions (the clock is passed in); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/layout.h"

namespace vorna::desktop {

inline constexpr size_t kMaxDesktopItems = 2000;

Result<DesktopConfig> normalizeDesktopConfigWithBase(std::string_view base, const DesktopConfig& in, WallTime now);

// Wallpaper id → (id as trimmed, source "builtin" | "user"); the wallpaper
// routes use the same rule.
struct WallpaperSelection {
  std::string id, source;
};
Result<WallpaperSelection> normalizeWallpaperSelection(std::string_view wallpaperId, std::string_view wallpaper);

bool validHTTPURL(std::string_view s);
bool validRootRelativeURL(std::string_view s);
bool validDesktopImageURL(std::string_view s);
std::string normalizeDesktopImageURL(std::string_view address, std::string_view base);
std::string rebaseDesktopImageURL(std::string_view address, std::string_view base);
bool validFnosAppID(std::string_view id);
bool validVRAAppID(std::string_view id);
bool validFnosAppProxyURL(std::string_view address, std::string_view fnosID);
bool validVRAAppPath(std::string_view address);
bool validDesktopAssetName(std::string_view name);

}  // namespace vorna::desktop
