/*
 * Tests the icon gate through its public functions. errOf and sanitizeErr return the error
 * message, or an empty string on success, so each case compares a single message. Raster cases
 * build images with the test_support helpers and then cut or damage them. SVG cases wrap markup
 * with the svg helper and check refusals, exact output, and that sanitising the output again
 * returns the same text.
 */
#include "icons/icon_data.h"

#include <gtest/gtest.h>

#include "icons/test_support.h"

namespace vorna::icons {
namespace {

using testing::makeICO;
using testing::makeJPEG;
using testing::makePNG;
using testing::makeWebPLossless;

std::string errOf(std::string_view d) {
  auto r = validateIconData(d);
  return r ? std::string() : r.error().message();
}

TEST(ValidateIconData, SizeLimits) {
  EXPECT_EQ(errOf(""), "empty image");
  // The ASSERT makes sure the helper produced exactly the limit, which validateIconData accepts.
  std::string exact = makePNG(16, 16, kMaxIconBytes);
  ASSERT_EQ(exact.size(), kMaxIconBytes);
  EXPECT_EQ(errOf(exact), "");
  EXPECT_EQ(errOf(std::string(kMaxIconBytes + 1, 'a')), "image is too large");
}

TEST(ValidateIconData, RecognisedFormats) {
  struct Case {
    std::string data, ext, mime;
  } cases[] = {
      {makeICO(), ".ico", "image/x-icon"},
      {makePNG(4096, 4096), ".png", "image/png"},
      {makeJPEG(1, 1), ".jpg", "image/jpeg"},
      {makeWebPLossless(32, 48), ".webp", "image/webp"},
  };
  for (const auto& c : cases) {
    auto r = validateIconData(c.data);
    ASSERT_TRUE(r) << c.ext << ": " << r.error().message();
    EXPECT_EQ(r->extension, c.ext);
    EXPECT_EQ(r->mimeType, c.mime);
    EXPECT_EQ(r->data, c.data);
  }
}

TEST(ValidateIconData, RasterHeaderFailures) {
  std::string png = makePNG(16, 16);
  std::string badCRC = png;
  // Offset 20 is the first height byte inside the IHDR data, so the stored CRC no longer matches.
  badCRC[20] ^= 1;
  EXPECT_EQ(errOf(makePNG(4097, 1)), "invalid PNG image");
  EXPECT_EQ(errOf(makePNG(0, 5)), "invalid PNG image");
  // Twenty bytes is shorter than the 33 the PNG header needs.
  EXPECT_EQ(errOf(png.substr(0, 20)), "invalid PNG image");
  EXPECT_EQ(errOf(badCRC), "invalid PNG image");
  EXPECT_EQ(errOf(makeJPEG(5000, 1)), "invalid JPEG image");
  EXPECT_EQ(errOf(makeJPEG(10, 10).substr(0, 10)), "invalid JPEG image");
  EXPECT_EQ(errOf(makeWebPLossless(4097, 1)), "invalid WebP image");
  // 18 bytes is below the 20 that a RIFF header plus the first chunk header need.
  EXPECT_EQ(errOf(makeWebPLossless(10, 10).substr(0, 18)), "invalid WebP image");
}

// Header readers see hostile bytes: every cut and every flipped byte of a
// good header is answered without reading past the data (ASan checks it).
TEST(ValidateIconData, EveryCutAndFlippedByteIsHandled) {
  // For each n, the prefix of length n is validated, and byte n of the full image is flipped in
  // its lowest and highest bit; results for flipped data are ignored.
  for (const std::string& good : {makePNG(16, 16), makeJPEG(16, 16), makeWebPLossless(16, 16), makeICO(3)}) {
    for (size_t n = 0; n < good.size(); n++) {
      std::string cut = good.substr(0, n);
      auto r = validateIconData(cut);
      if (r) {
        EXPECT_EQ(r->data, cut);
      }
      for (int bit : {0x01, 0x80}) {
        std::string flipped = good;
        flipped[n] = char(flipped[n] ^ bit);
        (void)validateIconData(flipped);
        (void)imageDimensions(flipped);
      }
    }
  }
}

TEST(ValidateIconData, ICODirectory) {
  std::string good = makeICO(2);
  ASSERT_EQ(errOf(good), "");
  // Writes the entry count little-endian at offset 4.
  auto withCount = [&](int n) {
    std::string s = good;
    s[4] = char(n & 0xFF);
    s[5] = char(n >> 8);
    return s;
  };
  EXPECT_EQ(errOf(withCount(0)), "invalid ICO entry count");
  EXPECT_EQ(errOf(withCount(65)), "invalid ICO entry count");
  EXPECT_EQ(errOf(good.substr(0, 20)), "truncated ICO directory");
  std::string insideDir = good;
  // Offset 10 lies inside the two-entry directory, which ends at 38.
  insideDir[6 + 12] = 10;  // first image offset inside the directory
  insideDir[6 + 13] = 0;
  EXPECT_EQ(errOf(insideDir), "invalid ICO entry");
  std::string pastEnd = good;
  pastEnd[6 + 8] = 100;  // first image runs past the end
  EXPECT_EQ(errOf(pastEnd), "invalid ICO entry");
  std::string zero = good;
  zero[6 + 8] = 0;
  EXPECT_EQ(errOf(zero), "invalid ICO entry");
}

TEST(ValidateIconData, UnsupportedFormats) {
  EXPECT_EQ(errOf(std::string("\0\0\2\0\1\0", 6)), "unsupported image format");  // cursor
  EXPECT_EQ(errOf("GIF89a\x01\x00\x01\x00"), "unsupported image format");
  EXPECT_EQ(errOf("BM...."), "unsupported image format");
  // A leading comment keeps looksLikeSVG from recognising the text.
  EXPECT_EQ(errOf("<!-- c --><svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "unsupported image format");
}

constexpr const char* kNS = "xmlns=\"http://www.w3.org/2000/svg\"";

// attrs must begin with a space, since it follows the namespace declaration directly.
std::string svg(const std::string& inner, const std::string& attrs = "") {
  return std::string("<svg ") + kNS + attrs + ">" + inner + "</svg>";
}

std::string sanitizeErr(const std::string& doc) {
  auto r = sanitizeSVG(doc);
  return r ? std::string() : r.error().message();
}

// The declaration and both comments disappear, and the self-closing rect becomes an open and close
// pair.
TEST(SanitizeSVG, MinimalDocumentRoundTrips) {
  std::string in = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n") +
                   svg("<rect width=\"10\" height=\"10\"/><!-- inner -->");
  auto r = validateIconData(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->extension, ".svg");
  EXPECT_EQ(r->mimeType, "image/svg+xml");
  EXPECT_EQ(r->data, std::string("<svg ") + kNS + "><rect width=\"10\" height=\"10\"></rect></svg>");
  auto again = sanitizeSVG(r->data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r->data);
}

TEST(SanitizeSVG, RecognisesByteOrderMark) {
  auto r = validateIconData("\xEF\xBB\xBF" + svg("<g/>"));
  ASSERT_TRUE(r) << r.error().message();
}

// url(#data1) fails on the word data in svgURLReferenceIsLocal. The unclosed root and the stray
// </g> are expat errors with no recorded refusal, and the ISO-8859-1 declaration is stopped by the
// declaration handler.
TEST(SanitizeSVG, Refusals) {
  struct Case {
    std::string doc, message;
  } cases[] = {
      {svg("<script>alert(1)</script>"), "unsafe SVG element \"script\""},
      {svg("<style>rect{}</style>"), "unsafe SVG element \"style\""},
      {svg("<text>hi</text>"), "unsafe SVG element \"text\""},
      {svg("<foreignObject/>"), "unsafe SVG element \"foreignobject\""},
      {svg("", " onload=\"x()\""), "unsafe SVG attribute \"onload\""},
      {svg("<rect style=\"fill:red\"/>"), "unsafe SVG attribute \"style\""},
      {svg("<rect fill=\"url(#data1)\"/>"), "unsafe SVG attribute \"fill\""},
      {svg("<rect fill=\"url(http://evil/x.svg#a)\"/>"), "unsafe SVG attribute \"fill\""},
      {svg("<rect fill=\"javascript:x\"/>"), "unsafe SVG attribute \"fill\""},
      {svg("<use href=\"other.svg#a\"/>"), "external SVG references are not allowed"},
      {svg("<use href=\"\"/>"), "external SVG references are not allowed"},
      {svg("<rect class=\"https://x\"/>"), "external SVG references are not allowed"},
      {"<!DOCTYPE svg [<!ENTITY a \"b\">]>" + svg(""), "SVG directives are not allowed"},
      {svg("hello"), "unexpected SVG text"},
      {"<g xmlns=\"http://www.w3.org/2000/svg\"></g>", "invalid SVG document"},
      {std::string("<svg ") + kNS + ">", "invalid SVG XML"},
      {svg("<rect></g>"), "invalid SVG XML"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + svg(""), "invalid SVG XML"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeErr(c.doc), c.message) << c.doc;
}

// nested(127) opens 128 elements, the most startElement allows.
TEST(SanitizeSVG, NestingIsBounded) {
  auto nested = [](int groups) {
    std::string inner;
    for (int i = 0; i < groups; i++) inner += "<g>";
    for (int i = 0; i < groups; i++) inner += "</g>";
    return svg(inner);
  };
  EXPECT_TRUE(sanitizeSVG(nested(127))) << "the root and 127 groups";
  EXPECT_EQ(sanitizeErr(nested(128)), "SVG nesting is too deep");
  EXPECT_EQ(sanitizeErr(nested(100000)), "SVG nesting is too deep");
}

// The xlink prefix is declared on the root, so the xlink:href written back stays bound on a second
// pass.
TEST(SanitizeSVG, KeepsLocalReferencesAndTitleText) {
  std::string in = std::string("<svg ") + kNS +
                   " xmlns:xlink=\"http://www.w3.org/1999/xlink\"><title>My icon</title><defs><linearGradient id=\"g\">"
                   "<stop offset=\"0\"/></linearGradient></defs><rect id=\"a\" fill=\"url(#g)\"/>"
                   "<use xlink:href=\"#a\"/><use href=\"#a\"/></svg>";
  auto r = sanitizeSVG(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("fill=\"url(#g)\""), std::string::npos);
  EXPECT_NE(r->find("xmlns:xlink=\"http://www.w3.org/1999/xlink\""), std::string::npos);
  EXPECT_NE(r->find("xlink:href=\"#a\""), std::string::npos);
  EXPECT_NE(r->find("<title>My icon</title>"), std::string::npos);
  auto again = sanitizeSVG(*r);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
}

TEST(SanitizeSVG, PrefixedElementsLoseTheirPrefix) {
  auto r = sanitizeSVG("<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:rect/></s:svg>");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<svg xmlns:s=\"http://www.w3.org/2000/svg\"><rect></rect></svg>");
}

// url(#) has nothing after '#', and url(#a has no closing parenthesis.
TEST(SvgURLReferenceIsLocal, Cases) {
  EXPECT_TRUE(svgURLReferenceIsLocal("url(#grad1)"));
  EXPECT_TRUE(svgURLReferenceIsLocal("url('#a') url( \"#b\" )"));
  EXPECT_FALSE(svgURLReferenceIsLocal("url(#data-1)"));
  EXPECT_FALSE(svgURLReferenceIsLocal("url(other.svg#a)"));
  EXPECT_FALSE(svgURLReferenceIsLocal("url(#)"));
  EXPECT_FALSE(svgURLReferenceIsLocal("url(#a"));
}

}  // namespace
}  // namespace vorna::icons
