/*
 * Encodes bytes as Base64 through one routine that takes the alphabet and whether to pad. The two
 * public functions differ only in those two arguments.
 */
#include "proxy/addons/base64.h"

namespace vorna::proxy::addons {
namespace {

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // (n + 2) / 3 * 4 is the padded length, for example 8 for 5 bytes. The unpadded result is never
  // longer than that.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of 3 bytes packs into 24 bits and is split into four 6-bit alphabet indexes.
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The 1 or 2 leftover bytes are placed high with zero bits below. One byte yields 2 characters
  // and two bytes yield 3. Padding fills the group to 4, so 5 bytes give 4 + 3 characters and one
  // "=".
  unsigned v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

}  // namespace

std::string base64StdEncode(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64RawURLEncode(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace vorna::proxy::addons
