#include "terminal/utf8.h"

#include <cstdint>

namespace vorna::terminal {

Utf8Status decodeUtf8(std::string_view s, size_t i, char32_t& out, size_t& len) {
  auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) {
    out = b0;
    len = 1;
    return Utf8Status::kOk;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    out = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    out = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    out = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Utf8Status::kInvalid;
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) return Utf8Status::kIncomplete;
    auto b = uint8_t(s[i + k]);
    if (b < lo || b > hi) return Utf8Status::kInvalid;
    lo = 0x80;
    hi = 0xBF;
    out = (out << 6) | (b & 0x3F);
  }
  len = need + 1;
  return Utf8Status::kOk;
}

size_t utf8WholePrefix(std::string_view s) {
  // A cut-off character begins at most three bytes before the end.
  size_t first = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = first; i < s.size(); i++) {
    char32_t r;
    size_t len;
    if (uint8_t(s[i]) >= 0xC0 && decodeUtf8(s, i, r, len) == Utf8Status::kIncomplete) return i;
  }
  return s.size();
}

}  // namespace vorna::terminal
