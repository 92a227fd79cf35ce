// Desktop images ("assets"): files with random names in desktop-assets/ of
// the data directory, stored from uploads and imported website icons,
// served back with headers that keep an SVG from running script, and
// removed once no saved layout references them.
//
// Types come from the content, never from a name or a header the browser
// sent. Names are checked against one pattern before any path is built, so
// every path stays inside the folder. Thread-safe: each stored asset has a
// fresh name; clean-up is called by the layout store under its own lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/layout.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::desktop {

inline constexpr std::string_view kDesktopAssetsFolder = "desktop-assets";
// Upload limits: the request body, and the image itself.
inline constexpr size_t kMaxAssetBodyBytes = 6 << 20;
inline constexpr size_t kMaxAssetBytes = 5 << 20;
// Assets younger than this survive a clean-up: an upload is referenced by a
// saved layout only after the browser's next save.
inline constexpr std::chrono::minutes kAssetCleanupGrace{10};

inline constexpr const char* kImageSandboxPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// The MIME type of image bytes by their signature ("" when none of the
// stored types): GIF, PNG, JPEG, WebP, ICO and CUR.
std::string detectDesktopAssetType(std::string_view data);
// The stored extension of a MIME type (parameters and case ignored), "" when none.
std::string desktopAssetExtension(std::string_view mime);
// The Content-Type served for an asset name, by its extension.
std::string desktopAssetContentType(std::string_view name);

struct ImagePixels {
  int64_t width = 0, height = 0;
};
// Width and height from the header alone (GIF, PNG, JPEG, WebP, ICO/CUR;
// an ICO's first entry).
Result<ImagePixels> desktopImageDimensions(std::string_view data);

class DesktopAssets {
 public:
  DesktopAssets(std::string dataDir, NowFn now = systemNow());
  const std::string& dir() const { return dir_; }
  // dir/name for a valid asset name, else "".
  std::string path(std::string_view name) const;
  // Stores the bytes under a fresh name with the extension of `mime`.
  Result<std::string> save(std::string_view data, std::string_view mime) const;
  // Deletes every asset file that `layout` does not reference and that is
  // older than the grace period. Never fails.
  void cleanup(const DesktopConfig& layout) const;

 private:
  std::string dir_;
  NowFn now_;
};

// Serves a regular file (never through a link) with range and conditional
// support; anything else answers the plain 404. `cacheControl` may be empty.
void serveImageFile(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& contentType,
                    std::string_view cacheControl);

}  // namespace vorna::desktop
