// Wallpaper pictures: reading the size from a file's header, decoding a
// picture down to preview size, and writing the 320×180 preview.
//
// The format comes from the content (PNG, JPEG, GIF, WebP), never from the
// name. Every reader stops after kWallpaperReadLimit bytes. Decoding refuses
// pictures above 100 megapixels and never holds the full picture when the
// format lets us avoid it: JPEG and WebP are decoded scaled, PNG and GIF rows
// are reduced as they arrive, so a preview costs a few megabytes whatever the
// file. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::desktop {

inline constexpr int64_t kWallpaperReadLimit = (64LL << 20) + 1;
inline constexpr int64_t kWallpaperMaxPixels = 100'000'000;
inline constexpr int kThumbWidth = 320;
inline constexpr int kThumbHeight = 180;

enum class WallpaperFormat { kPNG, kJPEG, kGIF, kWebP };

struct WallpaperHeader {
  WallpaperFormat format = WallpaperFormat::kPNG;
  int64_t width = 0, height = 0;
};

// Width and height from the header alone ("image: unknown format" for
// anything else).
Result<WallpaperHeader> decodeWallpaperConfig(const std::string& path);

// 8-bit RGBA, not premultiplied, rows without padding.
struct RGBAImage {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  bool hasAlpha() const;  // any pixel below full alpha
};

// The picture (the first frame of an animation) decoded to at least
// minW×minH where the source allows it, possibly smaller than its real size.
Result<RGBAImage> decodeWallpaperReduced(const std::string& path, int minW, int minH);

// The drawn rectangle of a w×h picture inside the preview.
struct FitRect {
  int x = 0, y = 0, w = 0, h = 0;
};
FitRect fitWallpaper(int64_t w, int64_t h, int canvasW = kThumbWidth, int canvasH = kThumbHeight);

// The 320×180 preview: white behind an opaque picture, transparent behind
// one with transparency; the picture scaled with Catmull-Rom and centred.
// `source` carries the real size (the decoded one may be reduced).
RGBAImage renderWallpaperThumbnail(const RGBAImage& decoded, int64_t sourceW, int64_t sourceH, bool transparent);

Result<std::string> encodeJPEG(const RGBAImage& img, int quality);
Result<std::string> encodePNG(const RGBAImage& img);

}  // namespace vorna::desktop
