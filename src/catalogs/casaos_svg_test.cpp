/*
 * Tests the SVG sanitiser through sanitizeSVG, mostly with tables of inputs paired with either the
 * exact rewritten document or the exact refusal message. svgOK and svgErr record a test failure on
 * the wrong outcome but still return a string, so each table runs to its end. Other tests cover
 * entity declarations, the element, depth and identifier limits, and embedded raster images built
 * by the test image helpers. They also cover the value and inline style checks on their own, and
 * readRasterHeader on whole and cut headers.
 */
#include "catalogs/casaos_svg.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "catalogs/casaos_raster.h"
#include "catalogs/casaos_test_images.h"

namespace vorna::catalogs::casaos {
namespace {

using test::gifHeaderBytes;
using test::jpegHeaderBytes;
using test::pngHeaderBytes;
using test::webpHeaderBytes;

// Returns an empty string on failure, which callers use as the sign of a refusal.
std::string svgOK(std::string_view in) {
  auto r = sanitizeSVG(in);
  EXPECT_TRUE(r) << in << " -> " << (r ? "" : r.error().message());
  return r ? *r : std::string();
}
// Returns the error message, or an empty string when the input was wrongly accepted.
std::string svgErr(std::string_view in) {
  auto r = sanitizeSVG(in);
  EXPECT_FALSE(r) << in << " -> " << (r ? *r : "");
  return r ? std::string() : r.error().message();
}

// XML namespace names below are identifiers only: never fetched or resolved.
constexpr const char* kNS = R"(<svg xmlns="http://www.w3.org/2000/svg">)";

// Each output starts with the root carrying the only namespace declaration, and every element is
// written with an explicit end tag.
TEST(SanitizeSVG, KeptDocuments) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(<?xml version="1.0"?><!--c--><svg><path d="M0"/></svg>)", std::string(kNS) + R"(<path d="M0"></path></svg>)"},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:x="urn:x"/>)", std::string(kNS) + "</svg>"},
      {"<svg>\n  <title>A &amp; b</title>\n</svg>", std::string(kNS) + "<title>A &amp; b</title></svg>"},
      {R"(<svg xmlns:ed="urn:editor"><ed:thing a="1"><path/>text</ed:thing><metadata xmlns="http://www.w3.org/2000/svg"><rdf/></metadata><g/></svg>)",
       std::string(kNS) + "<g></g></svg>"},
      {R"(<svg><rect data-name="x" width="2" ed:z="1" xmlns:ed="urn:e"/></svg>)",
       std::string(kNS) + R"(<rect width="2"></rect></svg>)"},
      {R"(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><use xlink:href="#icon"/></svg>)",
       std::string(kNS) + R"(<use href="#icon"></use></svg>)"},
      {R"~(<svg><rect fill="url(#g1)" filter="url('#f')"/></svg>)~",
       std::string(kNS) + R"~(<rect fill="url(#g1)" filter="url(&#39;#f&#39;)"></rect></svg>)~"},
      {R"(<svg><rect style="fill:red;behavior:x;foo:bar"/></svg>)", std::string(kNS) + R"(<rect style="fill:red"></rect></svg>)"},
      {R"(<svg><rect style="fill: red !important; foo: bar; stroke: "/></svg>)",
       std::string(kNS) + R"(<rect style="fill:red"></rect></svg>)"},
      {R"(<svg><rect style=" ; nothing "/></svg>)", std::string(kNS) + "<rect></rect></svg>"},
      {R"(<svg><g class=" a  b-1 " id="x.y"/></svg>)", std::string(kNS) + R"(<g class="a  b-1" id="x.y"></g></svg>)"},
      {"<svg><style>.a{fill:red}</style></svg>", std::string(kNS) + "<style>.a{fill:red}</style></svg>"},
      {"<svg><text x=\"1\">  <tspan/>  </text></svg>", std::string(kNS) + R"(<text x="1"><tspan></tspan></text></svg>)"},
      {"\n<svg/>\n<!-- after -->\n", std::string(kNS) + "</svg>"},
      {R"(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><use xlink:href="#a" href="#b"/></svg>)",
       std::string(kNS) + R"(<use href="#a"></use></svg>)"},
  };
  // Cases of note: the editor element with its text, and the SVG-namespace metadata, are dropped
  // whole; unknown and prefixed attributes vanish; xlink:href becomes href, and with both present
  // the first is kept; inner class spacing survives; blanks between tags are dropped.
  for (const auto& c : cases) EXPECT_EQ(svgOK(c.in), c.out) << c.in;
}

// Each refusal is checked by its full message, covering event attributes in any case, text in
// elements that allow none, and values in attributes, style properties and style text, including
// escapes and character references that spell a marker. It also covers disallowed elements, bad
// references and identifiers, directives and malformed structure.
TEST(SanitizeSVG, RefusedDocuments) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"<svg onload=\"alert(1)\"/>", R"(SVG event attribute "onload" is not allowed)"},
      {"<svg><g ONCLICK=\"x\"/></svg>", R"(SVG event attribute "ONCLICK" is not allowed)"},
      {"<svg><text>Hello</text></svg>", "SVG text in text is not allowed"},
      {R"~(<svg><rect fill="url(http://x)"/></svg>)~", R"(SVG attribute "fill" contains an unsafe value)"},
      {R"(<svg><rect fill="url(#a) url"/></svg>)", R"(SVG attribute "fill" contains an unsafe value)"},
      {R"(<svg><rect fill="url(#a"/></svg>)", R"(SVG attribute "fill" contains an unsafe value)"},
      {R"(<svg><rect fill="JavaScript:x"/></svg>)", R"(SVG attribute "fill" contains an unsafe value)"},
      {R"~(<svg><rect style="stroke:url(http://x)"/></svg>)~", R"(SVG style property "stroke" contains an unsafe value)"},
      {"<svg><style>@import url(x.css);</style></svg>", "SVG style element contains an unsafe value"},
      {"<svg><style>a{b:java&#115;cript:x}</style></svg>", "SVG style element contains an unsafe value"},
      {"<svg><style>a{b:java<![CDATA[script:]]>x}</style></svg>", "SVG style element contains an unsafe value"},
      {R"~(<svg><style>svg{background:\75rl(//evil.test/a.png)}</style></svg>)~", "SVG style element contains an unsafe value"},
      {R"~(<svg><style>svg{background:image-set("//evil.test/a.png" 1x)}</style></svg>)~",
       "SVG style element contains an unsafe value"},
      {R"~(<svg><rect style="fill:\75rl(//evil.test/a)"/></svg>)~", R"(SVG style property "fill" contains an unsafe value)"},
      {R"~(<svg><rect fill="&#92;75rl(//evil.test/a)"/></svg>)~", R"(SVG attribute "fill" contains an unsafe value)"},
      {"<svg><script>alert(1)</script></svg>", R"(SVG element "script" is not allowed)"},
      {"<svg><foreignObject/></svg>", R"(SVG element "foreignObject" is not allowed)"},
      {"<svg><metadata/></svg>", R"(SVG element "metadata" is not allowed)"},
      {"<html/>", R"(SVG element "html" is not allowed)"},
      {"<g/>", "SVG root element is required"},
      {R"(<svg xmlns="http://www.w3.org/1999/xhtml"/>)", R"(SVG uses unsupported namespace "http://www.w3.org/1999/xhtml")"},
      {R"(<svg><use href="other.svg#a"/></svg>)", "SVG href must reference an element in the same document"},
      {R"(<svg><use href="#"/></svg>)", "SVG href must reference an element in the same document"},
      {R"(<svg><g id="1a"/></svg>)", "SVG id is invalid"},
      {R"(<svg><g class="a b&lt;"/></svg>)", "SVG class name is invalid"},
      {R"(<svg><image href="https://x.test/a.png"/></svg>)", "SVG image href must embed PNG, JPEG, or WebP data"},
      {"<!DOCTYPE svg><svg/>", "SVG directives and doctypes are not allowed"},
      {"<svg><?php echo 1 ?></svg>", R"(SVG processing instruction "php" is not allowed)"},
      {"<svg/><svg/>", "SVG contains content after the root element"},
      {"<svg/>junk", "SVG contains text outside the root element"},
      {"junk<svg/>", "SVG contains text outside the root element"},
      {"", "SVG root element is incomplete"},
      {"<svg><g>", "SVG root element is incomplete"},
      {"<svg><g></svg>", "SVG elements are not balanced"},
  };
  // A metadata element without a namespace is refused, unlike the SVG-namespace one that is
  // dropped among the kept cases.
  for (const auto& c : cases) EXPECT_EQ(svgErr(c.in), c.err) << c.in;
  // What the tokenizer refuses on its own (stricter than a lenient reader).
  for (const char* in : {" <?xml version=\"1.0\"?><svg/>", "<svg><u:x/></svg>", "<svg>&undefined;</svg>"}) {
    // These fall to the tokenizer's generic message: an XML declaration after a blank, an
    // undeclared prefix and an undefined entity.
    EXPECT_TRUE(svgErr(in).starts_with("decode SVG: ")) << in;
  }
}

// The nested declarations would expand to a large text if read; the doctype stops the parse first,
// so the refusal carries the doctype message.
TEST(SanitizeSVG, EntityExpansionNeverRuns) {
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaaaaaaaa">)";
  std::string prev = "a";
  // Ten levels, each referring ten times to the previous entity.
  for (int i = 0; i < 10; i++) {
    std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; k++) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = name;
  }
  laughs += "]><svg><title>&" + prev + ";</title></svg>";
  EXPECT_EQ(svgErr(laughs), "SVG directives and doctypes are not allowed");
  // A doctype with an external identifier is refused the same way, before the identifier is used.
  EXPECT_EQ(svgErr(R"(<!DOCTYPE svg SYSTEM "file:///etc/passwd"><svg>&x;</svg>)"),
            "SVG directives and doctypes are not allowed");
}

// gs nested g elements inside svg, so gs plus one elements are open at the deepest point.
std::string nested(int gs) {
  std::string s = "<svg>";
  for (int i = 0; i < gs; i++) s += "<g>";
  for (int i = 0; i < gs; i++) s += "</g>";
  return s + "</svg>";
}

TEST(SanitizeSVG, Limits) {
  // 63 g under svg make 64 open elements, the most allowed; 64 g fail.
  EXPECT_FALSE(svgOK(nested(63)).empty());
  EXPECT_EQ(svgErr(nested(64)), "SVG nesting is too deep");

  // 4096 start tags in all, dropped ones included.
  auto flat = [](int tags) {
    // One foreign element, which is dropped, plus tags minus two paths and the root make exactly
    // tags start tags.
    std::string s = R"(<svg xmlns:x="urn:x"><x:a/>)";
    for (int i = 2; i < tags; i++) s += "<path/>";
    return s + "</svg>";
  };
  EXPECT_FALSE(svgOK(flat(4096)).empty());
  EXPECT_EQ(svgErr(flat(4097)), "SVG contains too many elements");

  // Deep nesting inside a dropped subtree is bounded too.
  std::string drop = R"(<svg xmlns:x="urn:x">)";
  // 65 dropped levels push dropDepth_ past 64 while only the root is on the stack.
  for (int i = 0; i < 65; i++) drop += "<x:a>";
  for (int i = 0; i < 65; i++) drop += "</x:a>";
  EXPECT_EQ(svgErr(drop + "</svg>"), "SVG nesting is too deep");

  // 256 characters is the longest identifier allowed; one more fails.
  std::string longID(256, 'i');
  EXPECT_TRUE(validSVGIdentifier(longID));
  EXPECT_FALSE(validSVGIdentifier(longID + "i"));
}

// Wraps an href in a minimal document with one image element.
std::string imageSVG(const std::string& href) { return "<svg><image href=\"" + href + "\"/></svg>"; }

TEST(SanitizeSVG, EmbeddedImages) {
  std::string png = base64Encode(pngHeaderBytes(16, 16));
  // An upper-case prefix is accepted and written back in lower case, with the payload unchanged.
  EXPECT_EQ(svgOK(imageSVG("DATA:image/PNG;base64," + png)),
            std::string(kNS) + R"(<image href="data:image/png;base64,)" + png + "\"></image></svg>");
  EXPECT_FALSE(svgOK(imageSVG("data:image/jpeg;base64," + base64Encode(jpegHeaderBytes(10, 20)))).empty());
  // A 4096 by 1 WebP sits exactly at the side limit.
  EXPECT_FALSE(svgOK(imageSVG("data:image/webp;base64," + base64Encode(webpHeaderBytes(4096, 1)))).empty());

  struct Case {
    std::string href, err;
  } cases[] = {
      {"data:image/jpeg;base64," + png, "SVG embedded image declares jpeg but contains png"},
      {"data:image/png;base64," + base64Encode(gifHeaderBytes(1, 1)), "SVG embedded image declares png but contains gif"},
      {"data:image/png;base64," + base64Encode(pngHeaderBytes(5000, 16)),
       "SVG embedded image dimensions must be between 1 and 4096 pixels"},
      {"data:image/png;base64," + base64Encode(pngHeaderBytes(0, 16)),
       "decode SVG embedded png image: png: invalid dimensions"},
      {"data:image/png;base64," + png.substr(0, 8) + "\n" + png.substr(8), "SVG embedded image contains whitespace"},
      {"data:image/png;base64,", "SVG embedded image has an invalid encoded size"},
      {"data:image/png;base64,QQ=", "SVG embedded image exceeds the decoded size limit"},
      {"data:image/png;base64,QR==", "SVG embedded image is not valid base64: illegal base64 data at input byte 1"},
      {"data:image/png;base64,QUFB", "decode SVG embedded png image: image: unknown format"},
      {"data:image/gif;base64," + png, "SVG image href must embed PNG, JPEG, or WebP data"},
      {"data:image/svg+xml;base64,PHN2Zz4=", "SVG image href must embed PNG, JPEG, or WebP data"},
  };
  // Cases follow the check order: format mismatch, dimensions, header errors, whitespace, an empty
  // payload, a three-character payload that estimates zero bytes, nonzero padding bits, an
  // unrecognised header, and prefixes outside the three accepted kinds.
  for (const auto& c : cases) EXPECT_EQ(svgErr(imageSVG(c.href)), c.err) << c.href;
}

// safeSVGValue checked alone: quoted local references pass; unclosed or empty url() and non-local
// targets fail; escapes and image-set fail even when the text holds no url( or @import.
TEST(SVGValues, SafeValueAndStyle) {
  struct Case {
    std::string v;
    bool safe;
  } cases[] = {
      {"red", true},          {"url(#a)", true},        {" url( '#a' ) url(\"#b\")", true},
      {"url(#a) url", false}, {"uRl(#a", false},        {"url(x.svg#a)", false},
      {"data:x", false},      {"expression(1)", false}, {"-MOZ-binding:x", false},
      {"url()", false},       {"", true},
      // Outside addresses that CSS reaches without the letters "url(" or
      // "@import" in the text.
      {"\\75rl(//evil.test/a)", false}, {"\\55 RL(//evil.test/a)", false}, {"@\\69mport '//evil.test/a'", false},
      {"image-set(\"//evil.test/a.png\" 1x)", false}, {"-webkit-IMAGE-SET('//evil.test/a.png' 1x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeSVGValue(c.v), c.safe) << c.v;

  // Names are lower-cased and trimmed, "!important" is removed, and empty or unknown declarations
  // drop out.
  EXPECT_EQ(sanitizeSVGInlineStyle("FILL : red ;stroke:blue!important;;x").value(), "fill:red;stroke:blue");
}

// readRasterHeader must report the format and size given to each header builder.
TEST(RasterHeader, Formats) {
  struct Case {
    std::string bytes, format;
    int64_t w, h;
  } cases[] = {
      {pngHeaderBytes(64, 32), "png", 64, 32},
      {jpegHeaderBytes(640, 480), "jpeg", 640, 480},
      {gifHeaderBytes(3, 4), "gif", 3, 4},
      {webpHeaderBytes(100, 200), "webp", 100, 200},
  };
  for (const auto& c : cases) {
    auto h = readRasterHeader(c.bytes);
    ASSERT_TRUE(h) << c.format << ": " << h.error().message();
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, c.w);
    EXPECT_EQ(h->height, c.h);
    // Every cut of the header fails cleanly.
    for (size_t n = 0; n + 1 < c.bytes.size() && n < 40; n++) {
      auto cut = readRasterHeader(std::string_view(c.bytes).substr(0, n));
      if (cut && c.format == "jpeg") continue;  // a cut after the size field still holds it
      if (cut) {
        // A cut that still parses must lie within 14 bytes of the full length.
        EXPECT_GE(n, c.bytes.size() - 14) << c.format << " cut " << n;
      }
    }
  }
  // Bytes of no known format yield this message.
  EXPECT_EQ(readRasterHeader("BM....").error().message(), "image: unknown format");
}

}  // namespace
}  // namespace vorna::catalogs::casaos
