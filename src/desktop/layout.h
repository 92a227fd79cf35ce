// The desktop layout record (desktop.json): its types, the default layout
// and its JSON form. Plain values; the store hands out copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::desktop {

// The sentinel kind of every refused layout, desktop image or wallpaper
// selection; its text opens the message ("invalid desktop config: …").
inline constexpr std::string_view kErrInvalidDesktopConfig = "invalid desktop config";

inline constexpr int64_t kDesktopConfigVersion = 11;
inline constexpr const char* kDefaultWallpaper = "wallpaper-4";

struct DesktopLink {
  std::string id, name, url, openMode;
};

struct DesktopPosition {
  double x = 0, y = 0;
};

struct DesktopItem {
  std::string id, type, appId, name, icon, color;
  std::string imageMode, imageUrl, imageAsset, autoIconAsset, autoIconSource;
  std::vector<DesktopLink> links;
  DesktopPosition position;
  std::optional<std::string> parentId;
  bool hidden = false;
  Json metadata;  // an object, or null when absent
  std::string createdAt, updatedAt;
};

struct DesktopWindowGeometry {
  double left = 0, top = 0, width = 0, height = 0;
  bool maximized = false;
  std::string snap;
};

struct DesktopConfig {
  int64_t version = 0;
  std::string iconSize;
  bool autoArrange = false;
  std::string wallpaper, wallpaperSource, wallpaperId, wallpaperUserDirectory;
  bool wallpaperRotationEnabled = false;
  int64_t wallpaperRotationMinutes = 0;
  std::string wallpaperLastRotatedAt;
  std::optional<bool> monitorEnabled;
  std::vector<std::string> pins;
  std::map<std::string, DesktopItem> items;
  std::map<std::string, std::vector<std::string>> order;
  std::map<std::string, DesktopWindowGeometry> windows;
};

// The layout of a fresh data directory.
DesktopConfig defaultDesktopConfig();

// An error of kind kErrInvalidDesktopConfig: "invalid desktop config: <message>".
Error invalidDesktopConfig(std::string message);

enum class ListForm {
  kFile,   // empty pin and order lists as []
  kReply,  // empty pin and order lists as null (what a read copy answers)
};
Json encodeDesktopConfig(const DesktopConfig& c, ListForm form = ListForm::kFile);
Json encodeDesktopItem(const DesktopItem& it);

// Decodes over `out` as a JSON decoder fills a record: members present in
// `j` replace those of `out`, names match without regard to case, unknown
// members are ignored, and a value of the wrong type fails.
Status decodeDesktopConfig(const Json& j, DesktopConfig& out);

}  // namespace vorna::desktop
