/*
 * Accepts a 1Panel logo only when the content type sniffed from its bytes is PNG, JPEG or WebP,
 * the raster header names the same format, and both sides are 1 to kMaxIconSide pixels. The bytes
 * come back unchanged with the matching extension and type.
 */
#include "catalogs/onepanel_logos.h"

#include <fmt/format.h>

#include "catalogs/casaos_raster.h"
#include "http/handler.h"

namespace vorna::catalogs::onepanel {

Result<PreparedIcon> prepareIcon(std::string_view data) {
  struct LogoKind {
    std::string_view type, format, extension;
  };
  static constexpr LogoKind kLogoKinds[] = {
      {"image/png", "png", ".png"}, {"image/jpeg", "jpeg", ".jpg"}, {"image/webp", "webp", ".webp"}};
  std::string sniffed = http::detectContentType(data);
  for (const auto& k : kLogoKinds) {
    if (sniffed != k.type) continue;
    auto h = casaos::readRasterHeader(data);
    if (!h) return fail(h.error().wrap("decode 1Panel icon"));
    // A sniffed type whose header reports another format is a decode error, not an unsupported
    // type.
    if (h->format != k.format) return fail(Error("image: unknown format").wrap("decode 1Panel icon"));
    if (h->width < 1 || h->width > kMaxIconSide || h->height < 1 || h->height > kMaxIconSide)
      return fail("1Panel icon dimensions are invalid");
    return PreparedIcon{std::string(data), std::string(k.extension), std::string(k.type)};
  }
  return fail(fmt::format("unsupported 1Panel icon type {}", sniffed));
}

}  // namespace vorna::catalogs::onepanel
