// The one gate for icon bytes: format recognition by leading bytes, header
// checks of raster images without decoding pixels, and a strict SVG
// sanitiser that rebuilds the document from plain drawing elements only.
// Every function is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::icons {

inline constexpr size_t kMaxIconBytes = 2097152;

struct ValidatedIcon {
  std::string extension;  // ".ico", ".png", ".jpg", ".webp", ".svg"
  std::string mimeType;
  std::string data;  // the input for raster formats, the sanitised document for SVG
};

Result<ValidatedIcon> validateIconData(std::string_view data);
Status validateICOData(std::string_view data);

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};
// Width and height from the PNG, JPEG or WebP header (chosen by leading bytes).
Result<ImageSize> imageDimensions(std::string_view data);

bool isICOData(std::string_view d);
bool isPNGData(std::string_view d);
bool isJPEGData(std::string_view d);
bool isWebPData(std::string_view d);
bool looksLikeSVG(std::string_view d);

Result<std::string> sanitizeSVG(std::string_view data);
bool svgURLReferenceIsLocal(std::string_view value);

}  // namespace vorna::icons
