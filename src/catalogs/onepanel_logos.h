// Logos of 1Panel catalogue applications: judged by their bytes, never by
// a name or a declared type, and by the dimensions in their header only.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::catalogs::onepanel {

inline constexpr int64_t kMaxIconSide = 4096;

struct PreparedIcon {
  std::string bytes;        // unchanged
  std::string extension;    // ".png", ".jpg" or ".webp"
  std::string contentType;  // "image/png", "image/jpeg" or "image/webp"
};

// A PNG, JPEG or WebP (by content sniffing of the first 512 bytes) of 1 to
// 4096 pixels each way. Errors: "unsupported 1Panel icon type <sniffed
// type>", "decode 1Panel icon: …", "1Panel icon dimensions are invalid".
Result<PreparedIcon> prepareIcon(std::string_view data);

}  // namespace vorna::catalogs::onepanel
