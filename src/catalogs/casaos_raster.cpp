#include "catalogs/casaos_raster.h"

namespace vorna::catalogs::casaos {

namespace {

uint32_t rasterBE16(std::string_view d, size_t i) { return (uint32_t(uint8_t(d[i])) << 8) | uint8_t(d[i + 1]); }
uint32_t rasterBE32(std::string_view d, size_t i) { return (rasterBE16(d, i) << 16) | rasterBE16(d, i + 2); }
uint32_t rasterLE16(std::string_view d, size_t i) { return uint32_t(uint8_t(d[i])) | (uint32_t(uint8_t(d[i + 1])) << 8); }
uint32_t rasterLE24(std::string_view d, size_t i) { return rasterLE16(d, i) | (uint32_t(uint8_t(d[i + 2])) << 16); }
uint32_t rasterLE32(std::string_view d, size_t i) { return rasterLE24(d, i) | (uint32_t(uint8_t(d[i + 3])) << 24); }

Result<RasterHeader> pngHeader(std::string_view d) {
  // Signature, then the first chunk, which must be a 13-byte IHDR.
  if (d.size() < 8 + 8 + 13) return fail("unexpected EOF");
  if (rasterBE32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return fail("png: invalid format: IHDR chunk missing");
  RasterHeader h{"png", rasterBE32(d, 16), rasterBE32(d, 20)};
  if (h.width > 0x7fffffff || h.height > 0x7fffffff) return fail("png: invalid format: invalid dimensions");
  return h;
}

Result<RasterHeader> jpegHeader(std::string_view d) {
  size_t i = 2;  // after SOI
  while (true) {
    if (i >= d.size()) return fail("unexpected EOF");
    if (uint8_t(d[i]) != 0xff) return fail("invalid JPEG format: missing 0xff marker start");
    while (i < d.size() && uint8_t(d[i]) == 0xff) i++;  // fill bytes
    if (i >= d.size()) return fail("unexpected EOF");
    uint8_t marker = uint8_t(d[i++]);
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return fail("invalid JPEG format: missing SOF marker");
    if (i + 2 > d.size()) return fail("unexpected EOF");
    uint32_t len = rasterBE16(d, i);
    if (len < 2) return fail("invalid JPEG format: short segment length");
    bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (len < 8 || i + 7 > d.size()) return fail("unexpected EOF");
      return RasterHeader{"jpeg", rasterBE16(d, i + 5), rasterBE16(d, i + 3)};
    }
    i += len;
  }
}

Result<RasterHeader> gifHeader(std::string_view d) {
  if (d.size() < 10) return fail("unexpected EOF");
  return RasterHeader{"gif", rasterLE16(d, 6), rasterLE16(d, 8)};
}

Result<RasterHeader> webpHeader(std::string_view d) {
  // RIFF header (12 bytes), then the first chunk's header (8 bytes).
  if (d.size() < 20) return fail("unexpected EOF");
  std::string_view fourcc = d.substr(12, 4);
  size_t p = 20;
  if (fourcc == "VP8 ") {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    if (d.size() < p + 10) return fail("unexpected EOF");
    if (uint8_t(d[p]) & 1) return fail("webp: invalid format: not a key frame");
    if (uint8_t(d[p + 3]) != 0x9d || uint8_t(d[p + 4]) != 0x01 || uint8_t(d[p + 5]) != 0x2a)
      return fail("webp: invalid format: bad VP8 start code");
    return RasterHeader{"webp", rasterLE16(d, p + 6) & 0x3fff, rasterLE16(d, p + 8) & 0x3fff};
  }
  if (fourcc == "VP8L") {
    if (d.size() < p + 5) return fail("unexpected EOF");
    if (uint8_t(d[p]) != 0x2f) return fail("webp: invalid format: bad VP8L signature");
    uint32_t bits = rasterLE32(d, p + 1);
    return RasterHeader{"webp", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (fourcc == "VP8X") {
    if (d.size() < p + 10) return fail("unexpected EOF");
    return RasterHeader{"webp", int64_t(rasterLE24(d, p + 4)) + 1, int64_t(rasterLE24(d, p + 7)) + 1};
  }
  return fail("webp: invalid format: unknown chunk");
}

}  // namespace

Result<RasterHeader> readRasterHeader(std::string_view d) {
  if (d.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return pngHeader(d);
  if (d.starts_with("\xff\xd8")) return jpegHeader(d);
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return gifHeader(d);
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return webpHeader(d);
  return fail("image: unknown format");
}

}  // namespace vorna::catalogs::casaos
