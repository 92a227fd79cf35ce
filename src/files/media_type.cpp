/*
 * Finds the media type a file is shown with inline, first by name and then, for HEIC photographs,
 * by content. previewMediaMimeType lowercases the name's last extension and looks it up in a fixed
 * table. Only when the table has no entry does it ask the HTTP layer's system table, and it keeps
 * that answer only for image, audio or video types. detectPreviewMediaType reads the first bytes
 * of an open file and returns "image/heic" over the name-based type when isHEICMedia finds a HEIC
 * brand in them.
 */
#include "files/media_type.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "files/fd.h"
#include "http/fs.h"

namespace vorna::files {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kMediaTypes{{
    {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},     {".png", "image/png"},
    {".gif", "image/gif"},    {".bmp", "image/bmp"},       {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"}, {".webp", "image/webp"},    {".avif", "image/avif"},
    {".heic", "image/heic"},  {".heif", "image/heif"},     {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},    {".webm", "video/webm"},     {".mkv", "video/x-matroska"},
    {".flv", "video/x-flv"},  {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
    {".oga", "audio/ogg"},    {".ogg", "audio/ogg"},       {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},    {".aac", "audio/aac"},       {".flac", "audio/flac"},
    {".aif", "audio/aiff"},   {".aiff", "audio/aiff"},     {".weba", "audio/webm"},
    {".wma", "audio/x-ms-wma"}, {".ape", "audio/x-ape"},   {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"}, {".wmv", "video/x-ms-wmv"}, {".rmvb", "application/vnd.rn-realmedia-vbr"},
}};

constexpr std::array<std::string_view, 8> kHEICBrands{"heic", "heim", "heis", "heix", "hevc", "hevm", "hevs", "hevx"};

// Only the last path component is searched, so "a.d/readme" has no extension. The dot is kept and
// the case is not changed here: "x/photo.JPG" yields ".JPG", which the caller lowers.
std::string extensionOf(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot));
}

bool isHEICBrand(std::string_view b) {
  for (auto h : kHEICBrands)
    if (b == h) return true;
  return false;
}

}  // namespace

std::string previewMediaMimeType(std::string_view pathOrName) {
  std::string ext = toLower(extensionOf(pathOrName));
  // ".ts" is refused before any lookup, so the system table never gets to answer for it.
  if (ext.empty() || ext == ".ts") return "";
  for (const auto& [e, t] : kMediaTypes)
    if (e == ext) return std::string(t);
  std::string sys = http::mimeTypeByExtension(ext);
  if (hasPrefix(sys, "image/") || hasPrefix(sys, "video/") || hasPrefix(sys, "audio/")) return sys;
  return "";
}

bool isHEICMedia(std::string_view head) {
  // At least 16 bytes are needed: a big-endian box size, "ftyp", the major brand at offset 8 and a
  // version at 12. Compatible brands follow from offset 16 in steps of 4.
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return false;
  size_t limit = head.size();
  uint32_t box = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                 (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
  // A plausible box size caps the brand scan; otherwise the whole buffer is scanned. Example: with
  // 64 bytes read and a box size of 24, only the brands at offsets 16 and 20 are checked.
  if (box >= 16 && box <= head.size()) limit = box;
  if (isHEICBrand(head.substr(8, 4))) return true;
  for (size_t off = 16; off + 4 <= limit; off += 4)
    if (isHEICBrand(head.substr(off, 4))) return true;
  return false;
}

std::string detectPreviewMediaType(int fd, std::string type) {
  char buf[64];
  // The read starts at offset 0. At most 64 bytes are read. When the read fails, the caller's type
  // is returned unchanged.
  auto n = preadFull(fd, buf, sizeof buf, 0);
  if (!n) return type;
  if (isHEICMedia(std::string_view(buf, *n))) return "image/heic";
  return type;
}

}  // namespace vorna::files
