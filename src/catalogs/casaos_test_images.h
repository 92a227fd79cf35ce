// Headers of small raster images for the CasaOS tests: just enough bytes for
// a header reader (signature, the size field, padding), no pixel data.
// (The PNG header's checksum is right: header readers check it.)
#pragma once

#include <cstdint>
#include <string>

#include <zlib.h>

namespace vorna::catalogs::casaos::test {

inline void putBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back(char((v >> (8 * i)) & 0xff));
}

inline std::string pngHeaderBytes(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  putBE32(s, 13);
  s += "IHDR";
  putBE32(s, w);
  putBE32(s, h);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  putBE32(s, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17)));
  return s;
}

inline std::string jpegHeaderBytes(uint16_t w, uint16_t h) {
  std::string s("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc0\x00\x11\x08", 13);
  s.push_back(char(h >> 8));
  s.push_back(char(h & 0xff));
  s.push_back(char(w >> 8));
  s.push_back(char(w & 0xff));
  s += std::string(10, '\x01');
  return s;
}

inline std::string gifHeaderBytes(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  s.push_back(char(w & 0xff));
  s.push_back(char(w >> 8));
  s.push_back(char(h & 0xff));
  s.push_back(char(h >> 8));
  s += std::string("\x00\x00\x00;", 4);
  return s;
}

// A lossless WebP header (VP8L) of w × h.
inline std::string webpHeaderBytes(uint32_t w, uint32_t h) {
  std::string s = "RIFF";
  s += std::string("\x1a\x00\x00\x00", 4);
  s += "WEBPVP8L";
  s += std::string("\x0d\x00\x00\x00", 4);
  s.push_back('\x2f');
  uint32_t bits = (w - 1) | ((h - 1) << 14);
  for (int i = 0; i < 4; i++) s.push_back(char((bits >> (8 * i)) & 0xff));
  s += std::string(8, '\0');
  return s;
}

}  // namespace vorna::catalogs::casaos::test
