// The format and size of an untrusted raster image from its header only:
// PNG, JPEG and WebP through the icon gate's header readers, GIF by its
// logical screen. Nothing beyond the header is decoded. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::catalogs::casaos {

struct RasterHeader {
  std::string format;  // "png", "jpeg", "gif", "webp"
  int64_t width = 0;
  int64_t height = 0;
};

// The format is recognised by its signature; anything else fails with
// "image: unknown format".
Result<RasterHeader> readRasterHeader(std::string_view data);

}  // namespace vorna::catalogs::casaos
