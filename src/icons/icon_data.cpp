/*
 * Decides whether a byte string is an acceptable icon and in which format. validateIconData tries
 * ICO, PNG, JPEG, WebP and SVG in that order, choosing by leading bytes. Raster formats get only
 * header checks: ICO directory bounds, or a width and height of 1..4096 read from the PNG IHDR
 * chunk, the first JPEG frame header or the first WebP chunk; the input bytes are returned
 * unchanged. SVG is parsed by expat with namespace triplets, and the Sanitizer's handlers share
 * one output string, element stack and first error while they rebuild the document from allowed
 * elements and checked attributes. Namespace declarations queued by nsDecl are attached to the
 * next startElement, because expat reports them just before the element that carries them.
 */
#include "icons/icon_data.h"

#include <expat.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace vorna::icons {
namespace {

// Reads four bytes as a big-endian value, so 00 00 00 0D gives 13; the caller must already know
// that at+3 lies inside d.
uint32_t be32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}
uint32_t le32(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8) | (uint32_t(uint8_t(d[at + 2])) << 16) |
         (uint32_t(uint8_t(d[at + 3])) << 24);
}
// Three-byte little-endian value, the form the WebP VP8X canvas fields use; FF 00 00 gives 255.
uint32_t le24(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8) | (uint32_t(uint8_t(d[at + 2])) << 16);
}
uint16_t le16(std::string_view d, size_t at) { return uint16_t(uint8_t(d[at]) | (uint8_t(d[at + 1]) << 8)); }
uint16_t be16(std::string_view d, size_t at) { return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1])); }

// Standard reflected CRC-32, as PNG chunks use. The table is built once by the static initialiser,
// and the register starts and ends inverted.
uint32_t crc32(std::string_view d) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Layout read here: an 8-byte signature, the IHDR length at 8, its type at 12, 13 data bytes at
// 16..28 and the CRC at 29..32, so 33 bytes is the least that can hold it.
Result<ImageSize> pngSize(std::string_view d) {
  // Signature, then the IHDR chunk, which must come first.
  if (d.size() < 33) return fail("png: truncated header");
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return fail("png: IHDR missing");
  // The CRC covers the chunk type plus its data, 4 + 13 = 17 bytes starting at offset 12.
  if (crc32(d.substr(12, 17)) != be32(d, 29)) return fail("png: bad IHDR checksum");
  // Stored values of 2^31 or more become negative here and are refused below.
  int32_t w = int32_t(be32(d, 16)), h = int32_t(be32(d, 20));
  uint8_t depth = uint8_t(d[24]), color = uint8_t(d[25]);
  bool ok = false;
  switch (color) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: ok = depth == 8 || depth == 16; break;
    default: ok = false;
  }
  // Bytes 26..28 are the compression, filter and interlace methods; only 0, 0 and either 0 or 1
  // pass.
  if (!ok || d[26] != 0 || d[27] != 0 || (d[28] != 0 && d[28] != 1)) return fail("png: unsupported header");
  if (w <= 0 || h <= 0) return fail("png: invalid dimensions");
  return ImageSize{w, h};
}

// Walks the marker segments after the start-of-image marker until the first frame header and reads
// the size from that segment.
Result<ImageSize> jpegSize(std::string_view d) {
  size_t i = 2;  // after SOI
  for (;;) {
    if (i >= d.size()) return fail("jpeg: no frame header");
    if (uint8_t(d[i]) != 0xFF) return fail("jpeg: missing marker");
    while (i < d.size() && uint8_t(d[i]) == 0xFF) i++;  // fill bytes
    if (i >= d.size()) return fail("jpeg: truncated");
    uint8_t m = uint8_t(d[i++]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a segment
    if (m == 0xD8 || m == 0xD9 || m == 0x00) return fail("jpeg: no frame header");
    if (i + 2 > d.size()) return fail("jpeg: truncated");
    // The length counts its own two bytes, so i + len is the next marker.
    size_t len = be16(d, i);
    if (len < 2 || i + len > d.size()) return fail("jpeg: truncated segment");
    // Past the length (2) and precision (1) come the height at i+3 and the width at i+5, so len
    // must reach 8; for example 00 11 08 00 20 00 40 gives height 32 and width 64.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      if (len < 8) return fail("jpeg: short frame header");
      return ImageSize{be16(d, i + 5), be16(d, i + 3)};
    }
    if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return fail("jpeg: unsupported frame type");
    i += len;
  }
}

// Reads only the first chunk after the 12-byte RIFF header: its FourCC at 12, its length at 16 and
// its payload at 20.
Result<ImageSize> webpSize(std::string_view d) {
  if (d.size() < 20) return fail("webp: truncated");
  std::string_view fourcc = d.substr(12, 4);
  uint32_t chunkLen = le32(d, 16);
  std::string_view body = d.substr(20);
  if (chunkLen > body.size()) return fail("webp: truncated chunk");
  if (fourcc == "VP8 ") {
    if (body.size() < 10) return fail("webp: short VP8 header");
    // Bit 0 of the VP8 frame tag is 0 for a key frame, and bytes 3..5 must be the VP8 start code.
    if ((uint8_t(body[0]) & 1) != 0) return fail("webp: not a key frame");
    if (uint8_t(body[3]) != 0x9d || uint8_t(body[4]) != 0x01 || uint8_t(body[5]) != 0x2a)
      return fail("webp: bad VP8 start code");
    // Fields of 14 bits whose top two bits are masked off, so 0x4020 gives 32.
    return ImageSize{le16(body, 6) & 0x3fff, le16(body, 8) & 0x3fff};
  }
  if (fourcc == "VP8L") {
    if (body.size() < 5) return fail("webp: short VP8L header");
    if (uint8_t(body[0]) != 0x2f) return fail("webp: bad VP8L signature");
    // After the signature byte come width-1 (14 bits), height-1 (14 bits), an alpha bit and a
    // 3-bit version that must be 0; low fields of 31 and 47 give 32 by 48.
    uint32_t bits = le32(body, 1);
    if ((bits >> 29) != 0) return fail("webp: bad VP8L version");
    return ImageSize{int64_t(bits & 0x3fff) + 1, int64_t((bits >> 14) & 0x3fff) + 1};
  }
  if (fourcc == "VP8X") {
    if (body.size() < 10) return fail("webp: short VP8X header");
    // Canvas width-1 and height-1 as 24-bit values after four flag bytes; a maximal field gives
    // 16777216, which sizeOK refuses.
    return ImageSize{int64_t(le24(body, 4)) + 1, int64_t(le24(body, 7)) + 1};
  }
  return fail("webp: unknown chunk");
}

// A failed read counts as not OK; the bound is inclusive, so 4096 passes and 4097 does not.
bool sizeOK(const Result<ImageSize>& s) {
  return s && s->width >= 1 && s->width <= 4096 && s->height >= 1 && s->height <= 4096;
}

// ---------------------------------------------------------------- SVG

constexpr char kNSSep = '\x1F';
// Real icons nest a few groups deep; whoever renders or re-reads the
// sanitised document never meets a deeper tree than this.
constexpr size_t kMaxSVGDepth = 128;
constexpr std::string_view kXLinkNS = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXMLNSNS = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// Takes the lowercased local name, so case variants of an allowed element pass and script, style,
// text or foreignobject are refused.
bool allowedSVGElement(const std::string& lower) {
  static const char* const kAllowed[] = {"svg",      "g",        "defs",           "title",          "desc",
                                         "path",     "rect",     "circle",         "ellipse",        "line",
                                         "polyline", "polygon",  "use",            "lineargradient", "radialgradient",
                                         "stop",     "clippath", "mask",           "pattern"};
  for (const char* a : kAllowed)
    if (lower == a) return true;
  return false;
}

// In attribute mode, quotes, newlines and tabs become character references so that XML
// attribute-value normalisation on a later parse does not turn them into spaces. A carriage return
// is escaped in both modes, because XML line-end handling would otherwise read it back as a
// newline. This keeps the output unchanged when it is sanitised again.
void escapeInto(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attr ? "&quot;" : "\""; break;
      case '\r': out += "&#xD;"; break;
      case '\n': out += attr ? "&#xA;" : "\n"; break;
      case '\t': out += attr ? "&#x9;" : "\t"; break;
      default: out += c;
    }
  }
}

// A name as expat reports it with namespace triplets: "uri SEP local SEP prefix".
struct QName {
  std::string ns, local, prefix;
};
// No separator gives an unqualified local name, one gives the namespace and the local name, and
// two add the prefix: uri SEP rect SEP s gives ns uri, local rect and prefix s.
QName splitName(const char* raw) {
  std::string s(raw);
  QName q;
  size_t a = s.find(kNSSep);
  if (a == std::string::npos) {
    q.local = s;
    return q;
  }
  q.ns = s.substr(0, a);
  size_t b = s.find(kNSSep, a + 1);
  if (b == std::string::npos) {
    q.local = s.substr(a + 1);
  } else {
    q.local = s.substr(a + 1, b - a - 1);
    q.prefix = s.substr(b + 1);
  }
  return q;
}

struct SvgAttr {
  QName name;
  std::string value;
  bool isDecl = false;  // a namespace declaration
};

// Builds a name for the safety rules only, while the output keeps the original spelling. The name
// is lowercased and trimmed; declarations become xmlns or xmlns:p, an attribute in the xlink
// namespace becomes xlink:local whatever prefix bound it, and any other namespace is dropped.
std::string svgAttributeName(const SvgAttr& a) {
  std::string ns = toLower(trimSpace(a.name.ns));
  std::string local = toLower(trimSpace(a.name.local));
  if (a.isDecl || ns == "xmlns" || ns == kXMLNSNS) return local.empty() ? "xmlns" : "xmlns:" + local;
  if (ns == kXLinkNS) return "xlink:" + local;
  return local;
}

// Shared by all expat callbacks through the user-data pointer; out grows in document order and is
// returned only when no error was recorded.
struct Sanitizer {
  XML_Parser parser = nullptr;
  std::string out;
  std::string error;
  // Lowercased names of the open elements; its size is the depth checked against kMaxSVGDepth, and
  // it must be empty when parsing ends.
  std::vector<std::string> stack;
  bool sawSVG = false;
  std::vector<SvgAttr> pendingDecls;

  // Keeps only the first message and stops the parser for good, so XML_Parse returns an error
  // status; sanitizeSVG reports this message in place of that status.
  void stop(std::string msg) {
    if (error.empty()) error = std::move(msg);
    XML_StopParser(parser, XML_FALSE);
  }

  std::optional<std::string> checkAttr(const SvgAttr& a) {
    std::string rule = svgAttributeName(a);
    if (hasPrefix(rule, "on")) return "unsafe SVG attribute " + quote(rule);
    std::string v = toLower(trimSpace(a.value));
    if (rule == "style" || contains(v, "javascript:") || contains(v, "data:")) return "unsafe SVG attribute " + quote(rule);
    if (contains(v, "url(") && !svgURLReferenceIsLocal(a.value)) return "unsafe SVG attribute " + quote(rule);
    if (rule == "href" || rule == "xlink:href") {
      if (v.empty() || v[0] != '#') return std::string("external SVG references are not allowed");
    }
    if ((contains(v, "http://") || contains(v, "https://")) && !hasPrefix(rule, "xmlns"))
      return std::string("external SVG references are not allowed");
    return std::nullopt;
  }

  // Checks the name, then the depth, then every attribute before anything is written, so a refused
  // element leaves no partial tag.
  void startElement(const char* rawName, const char** atts) {
    if (!error.empty()) return;
    QName q = splitName(rawName);
    std::string lower = toLower(q.local);
    if (!allowedSVGElement(lower)) return stop("unsafe SVG element " + quote(lower));
    // Checked before the push, so the root plus 127 nested elements fit and the 129th open element
    // is refused.
    if (stack.size() >= kMaxSVGDepth) return stop("SVG nesting is too deep");
    std::vector<SvgAttr> attrs;
    // Swapping empties pendingDecls, so queued declarations attach to this element only and are
    // written first.
    attrs.swap(pendingDecls);
    for (size_t i = 0; atts[i]; i += 2) attrs.push_back(SvgAttr{splitName(atts[i]), atts[i + 1], false});
    for (const auto& a : attrs)
      if (auto why = checkAttr(a)) return stop(*why);
    out += '<';
    out += q.local;
    for (const auto& a : attrs) {
      out += ' ';
      if (a.isDecl) {
        out += a.name.local.empty() ? std::string("xmlns") : "xmlns:" + a.name.local;
      } else if (!a.name.ns.empty()) {
        // Expat only reports a namespaced attribute through a bound prefix;
        // every declaration is written back on the same element, so the
        // prefix stays bound in the output.
        std::string prefix = a.name.prefix;
        if (a.name.ns == kXMLNS) prefix = "xml";
        out += prefix.empty() ? a.name.local : prefix + ":" + a.name.local;
      } else {
        out += a.name.local;
      }
      out += "=\"";
      escapeInto(out, a.value, true);
      out += '"';
    }
    out += '>';
    // The lowercased name is pushed so that endElement compares case-insensitively.
    stack.push_back(lower);
    if (lower == "svg") sawSVG = true;
  }

  void endElement(const char* rawName) {
    if (!error.empty()) return;
    QName q = splitName(rawName);
    if (stack.empty() || stack.back() != toLower(q.local)) return stop("invalid SVG element nesting");
    stack.pop_back();
    out += "</";
    out += q.local;
    out += '>';
  }

  // Whitespace is allowed anywhere, other text only directly inside title or desc; expat may split
  // one run of text across several calls, and each piece is checked on its own.
  void text(std::string_view s) {
    if (!error.empty()) return;
    bool blank = true;
    for (char c : s)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
    if (!blank && (stack.empty() || (stack.back() != "title" && stack.back() != "desc")))
      return stop("unexpected SVG text");
    escapeInto(out, s, false);
  }

  // A null prefix is the default namespace and is written back as a bare xmlns.
  void nsDecl(const char* prefix, const char* uri) {
    if (!error.empty()) return;
    SvgAttr a;
    a.isDecl = true;
    a.name.ns = "xmlns";
    a.name.local = prefix ? prefix : "";
    a.value = uri ? uri : "";
    pendingDecls.push_back(std::move(a));
  }
};

}  // namespace

// Reserved zero word, then type 1 in little-endian; a cursor header, with type 2, does not match.
bool isICOData(std::string_view d) { return d.size() >= 6 && d.substr(0, 4) == std::string_view("\0\0\1\0", 4); }
bool isPNGData(std::string_view d) { return d.size() >= 8 && d.substr(0, 8) == "\x89PNG\r\n\x1a\n"; }
bool isJPEGData(std::string_view d) { return d.size() >= 3 && d.substr(0, 3) == "\xFF\xD8\xFF"; }
bool isWebPData(std::string_view d) { return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP"; }

// Surrounding whitespace is trimmed before a UTF-8 byte-order mark is dropped; the text must then
// open with <svg, or with an XML declaration that has <svg somewhere after it, so a leading
// comment or doctype fails.
bool looksLikeSVG(std::string_view d) {
  std::string t = toLower(trimSpace(d));
  if (hasPrefix(t, "\xEF\xBB\xBF")) t = t.substr(3);
  if (hasPrefix(t, "<svg")) return true;
  return hasPrefix(t, "<?xml") && contains(t, "<svg");
}

Result<ImageSize> imageDimensions(std::string_view d) {
  if (isPNGData(d)) return pngSize(d);
  if (isJPEGData(d)) return jpegSize(d);
  if (isWebPData(d)) return webpSize(d);
  return fail("image: unknown format");
}

// The directory holds 16 bytes per entry after the 6-byte header, so 2 entries end at 38; each
// entry's size (at +8) must be non-zero, and its offset (at +12) must lie at or past the directory
// end and leave room for that size.
Status validateICOData(std::string_view d) {
  if (!isICOData(d)) return fail("invalid ICO header");
  size_t count = le16(d, 4);
  if (count < 1 || count > 64) return fail("invalid ICO entry count");
  size_t dirEnd = 6 + 16 * count;
  if (d.size() < dirEnd) return fail("truncated ICO directory");
  for (size_t i = 0; i < count; i++) {
    size_t at = 6 + 16 * i;
    uint64_t size = le32(d, at + 8), offset = le32(d, at + 12);
    if (size == 0 || offset < dirEnd || offset > d.size() || size > d.size() - offset) return fail("invalid ICO entry");
  }
  return {};
}

// The first matching signature decides, so data that starts like PNG but fails its checks is
// refused and never tried as SVG.
Result<ValidatedIcon> validateIconData(std::string_view d) {
  if (d.empty()) return fail("empty image");
  if (d.size() > kMaxIconBytes) return fail("image is too large");
  if (isICOData(d)) {
    if (auto st = validateICOData(d); !st) return fail(st.error());
    return ValidatedIcon{".ico", "image/x-icon", std::string(d)};
  }
  if (isPNGData(d)) {
    if (!sizeOK(pngSize(d))) return fail("invalid PNG image");
    return ValidatedIcon{".png", "image/png", std::string(d)};
  }
  if (isJPEGData(d)) {
    if (!sizeOK(jpegSize(d))) return fail("invalid JPEG image");
    return ValidatedIcon{".jpg", "image/jpeg", std::string(d)};
  }
  if (isWebPData(d)) {
    if (!sizeOK(webpSize(d))) return fail("invalid WebP image");
    return ValidatedIcon{".webp", "image/webp", std::string(d)};
  }
  if (looksLikeSVG(d)) {
    auto s = sanitizeSVG(d);
    if (!s) return fail(s.error());
    return ValidatedIcon{".svg", "image/svg+xml", std::move(*s)};
  }
  return fail("unsupported image format");
}

bool svgURLReferenceIsLocal(std::string_view value) {
  std::string v = toLower(value);
  size_t pos = 0;
  for (;;) {
    size_t at = v.find("url(", pos);
    if (at == std::string::npos) return true;
    size_t start = at + 4;
    size_t end = v.find(')', start);
    if (end == std::string::npos) return false;
    std::string ref = trimSpace(v.substr(start, end - start));
    ref = trimSpace(trim(ref, "\"'"));
    if (ref.size() < 2 || ref[0] != '#') return false;
    std::string rest = ref.substr(1);
    if (rest.find_first_of("/\\:?#") != std::string::npos) return false;
    if (contains(rest, "javascript") || contains(rest, "data")) return false;
    pos = end + 1;
  }
}

// The whole input goes to one final XML_Parse call. A recorded refusal is reported first, then an
// expat error, and then the document must have closed every element and held an svg element.
Result<std::string> sanitizeSVG(std::string_view data) {
  // XML_Parse takes an int length.
  if (data.size() > size_t(INT_MAX)) return fail("invalid SVG XML");
  Sanitizer s;
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNSSep);
  if (!p) return fail("invalid SVG XML");
  s.parser = p;
  // Triplets add the prefix to names, which startElement needs to write prefixed attributes back.
  XML_SetReturnNSTriplet(p, 1);
  XML_SetUserData(p, &s);
  XML_SetElementHandler(
      p, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<Sanitizer*>(u)->startElement(n, a); },
      [](void* u, const XML_Char* n) { static_cast<Sanitizer*>(u)->endElement(n); });
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char* t, int len) { static_cast<Sanitizer*>(u)->text(std::string_view(t, size_t(len))); });
  XML_SetStartNamespaceDeclHandler(
      p, [](void* u, const XML_Char* prefix, const XML_Char* uri) { static_cast<Sanitizer*>(u)->nsDecl(prefix, uri); });
  // Any doctype refuses the document, whether or not it declares entities.
  XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Sanitizer*>(u)->stop("SVG directives are not allowed");
  });
  XML_SetXmlDeclHandler(p, [](void* u, const XML_Char*, const XML_Char* encoding, int) {
    // Only UTF-8 is read; another declared encoding would be misread.
    if (encoding && !equalFold(encoding, "utf-8")) static_cast<Sanitizer*>(u)->stop("invalid SVG XML");
  });
  // Comments and processing instructions are dropped: no handlers.
  XML_Status st = XML_Parse(p, data.data(), int(data.size()), XML_TRUE);
  XML_ParserFree(p);
  if (!s.error.empty()) return fail(s.error);
  if (st != XML_STATUS_OK) return fail("invalid SVG XML");
  // sawSVG is set by an svg element at any depth.
  if (!s.stack.empty() || !s.sawSVG) return fail("invalid SVG document");
  return s.out;
}

}  // namespace vorna::icons
