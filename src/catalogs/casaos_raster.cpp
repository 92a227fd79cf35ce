#include "catalogs/casaos_raster.h"

#include "icons/icon_data.h"

namespace vorna::catalogs::casaos {

Result<RasterHeader> readRasterHeader(std::string_view d) {
  // The project's one gate for raster headers reads PNG, JPEG and WebP; GIF
  // is only named here, so that a mislabelled image says what it holds.
  std::string format;
  if (icons::isPNGData(d)) {
    format = "png";
  } else if (icons::isJPEGData(d)) {
    format = "jpeg";
  } else if (icons::isWebPData(d)) {
    format = "webp";
  } else if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) {
    if (d.size() < 10) return fail("gif: truncated header");
    auto le16 = [&](size_t i) { return int64_t(uint8_t(d[i])) | (int64_t(uint8_t(d[i + 1])) << 8); };
    return RasterHeader{"gif", le16(6), le16(8)};
  } else {
    return fail("image: unknown format");
  }
  auto size = icons::imageDimensions(d);
  if (!size) return fail(size.error());
  return RasterHeader{format, size->width, size->height};
}

}  // namespace vorna::catalogs::casaos
