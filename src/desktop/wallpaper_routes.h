// The wallpaper library on the admin API, and the repair that keeps the
// layout's wallpaper selection pointing at a wallpaper that exists.
//
//   GET  /wallpapers                   state (+ the layout)
//   POST /wallpapers/check             change check; refresh when changed
//   POST /wallpapers/refresh           rescan (200, 409 running, 500 failed)
//   POST /wallpapers/open              open the folder on the host, or the
//                                      file-manager fallback
//   POST /wallpapers/directory {path}  scan another folder and record it
//   GET  /wallpapers/files/<id>, /wallpapers/thumbnails/<id>
//
// The library's lock and the layout store's lock are taken one after the
// other, never nested. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/admin_api.h"
#include "desktop/store.h"
#include "desktop/wallpapers.h"

namespace vorna::desktop {

struct WallpaperServiceOptions {
  NowFn now = systemNow();
  // Whether the host can show a folder at all (no display: the file
  // manager opens it instead), and how it is shown.
  std::function<bool()> hostFolderOpenDisabled;
  std::function<Status(const std::string& path)> openHostFolder;
};

struct WallpaperDirectoryOpenResult {
  bool opened = false;
  std::string path, fallback;
};

class WallpaperService {
 public:
  WallpaperService(std::shared_ptr<DesktopStore> store, std::shared_ptr<WallpaperLibrary> library,
                   WallpaperServiceOptions opts = {});

  WallpaperLibrary& library() { return *library_; }
  DesktopStore& store() { return *store_; }

  WallpaperOutcome RefreshWallpapers();
  WallpaperOutcome SetWallpaperDirectory(const std::string& path);
  void applyConfiguredWallpaperDirectory();
  void reconcileWallpaperState(const WallpaperLibraryState& state);
  Result<WallpaperDirectoryOpenResult> OpenWallpaperDirectory();

 private:
  std::shared_ptr<DesktopStore> store_;
  std::shared_ptr<WallpaperLibrary> library_;
  WallpaperServiceOptions opts_;
};

// Trimmed, absolute, cleaned, existing folder; errors wrap
// kErrInvalidWallpaperDirectory.
Result<std::string> normalizeWallpaperDirectory(std::string_view path);
std::vector<WallpaperItem> rebaseWallpaperItems(std::string_view base, std::vector<WallpaperItem> items);

void addWallpaperRoutes(core::AdminAPI& api, std::shared_ptr<WallpaperService> service,
                        std::function<std::string()> adminBasePath);

}  // namespace vorna::desktop
