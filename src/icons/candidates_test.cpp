/*
 * Google Test cases that pin what candidate extraction can be seen to do: the order, sources and
 * flags of candidates taken from HTML heads and manifests, srcset and sizes parsing, limits on tag
 * count and JSON nesting, platform-brand filtering and list insertion. Each test feeds literal
 * markup or JSON through the public functions and compares address lists built by urlsOf. A change
 * in ranking therefore shows up as a reordered vector rather than as a missing entry. The tests
 * share no state beyond the kPage base address.
 */
#include "icons/candidates.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace vorna::icons {
namespace {

// Reduces candidates to their addresses, in order, so an ordering check is one comparison of
// string vectors.
std::vector<std::string> urlsOf(const std::vector<IconCandidate>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.URL);
  return out;
}

// Base for relative references: "/x" resolves under the site root, while a bare "x" resolves under
// /app/.
const char* kPage = "https://example.com/app/index.html";

TEST(ExtractIconCandidates, UnparsablePageAddressGivesNothing) {
  EXPECT_TRUE(extractIconCandidates("::not a url", "<link rel=icon href=/a.png>").empty());
}

// The expected order is declared size descending (180, then 32, the larger of "16x16 32x32"), then
// undeclared links in document order. "shortcut icon" still counts as an icon.
TEST(ExtractIconCandidates, LinkIconsSortedByDeclaredSize) {
  auto c = extractIconCandidates(kPage, R"X(
    <link rel="icon" href="/nosize1.png">
    <link rel="icon" sizes="16x16 32x32" href="/small.png">
    <link rel="apple-touch-icon" sizes="180x180" href="/touch.png">
    <link rel="shortcut icon" href="/nosize2.ico">)X");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/touch.png", "https://example.com/small.png",
                                                 "https://example.com/nosize1.png", "https://example.com/nosize2.ico"}));
  EXPECT_EQ(c[0].DeclaredSize, 180);
  EXPECT_EQ(c[1].DeclaredSize, 32);
  EXPECT_EQ(c[0].Source, "link");
}

// rel is matched without regard to case. A rel holding both tokens gives an ordinary icon, not a
// manifest. The manifest entry comes after the icon and resolves against /app/.
TEST(ExtractIconCandidates, ManifestLinks) {
  auto c = extractIconCandidates(kPage, R"X(<link rel="Manifest" href="site.webmanifest">
     <link rel="manifest icon" href="/both.png">)X");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].URL, "https://example.com/both.png");
  EXPECT_FALSE(c[0].Manifest);
  EXPECT_EQ(c[1].URL, "https://example.com/app/site.webmanifest");
  EXPECT_TRUE(c[1].Manifest);
  EXPECT_EQ(c[1].Source, "manifest");
}

// The javascript: base is passed over, and the next base element supplies the address that
// relative hrefs resolve against.
TEST(ExtractIconCandidates, BaseElement) {
  auto c = extractIconCandidates(kPage, R"X(<base href="javascript:void(0)"><base href="https://cdn.example.net/assets/">
     <link rel=icon href=icon.png>)X");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].URL, "https://cdn.example.net/assets/icon.png");
}

// data:, javascript: and credential-bearing addresses are dropped. The fragment is removed and
// &amp; is decoded before the address is kept.
TEST(ExtractIconCandidates, UnusableReferences) {
  auto c = extractIconCandidates(kPage, R"X(<link rel=icon href="data:image/png;base64,AAAA">
     <link rel=icon href="javascript:alert(1)">
     <link rel=icon href="https://user:pw@evil.example/x.png">
     <link rel=icon href="/frag.png#part">
     <link rel=icon href="/a&amp;b.png">)X");
  EXPECT_EQ(urlsOf(c),
            (std::vector<std::string>{"https://example.com/frag.png", "https://example.com/a&b.png"}));
}

// The expected order shows the buckets: link icons, then meta images (og before twitter), then
// images whose class or path names a logo or brand mark, then ordinary images flagged LowPriority.
// Meta content that is not an image and the url() inside a div style attribute give nothing.
TEST(ExtractIconCandidates, ImagesMetaAndBuckets) {
  auto c = extractIconCandidates(kPage, R"X(
    <img src="/photos/cat.jpg">
    <img class="site-logo" src="/img/a.png">
    <img src="/static/brand-mark.svg">
    <meta property="og:image" content="/og.png">
    <meta name="twitter:image" content="/tw.png">
    <meta name="description" content="/not-an-image">
    <div style="background-image: url('/bg.png')"></div>
    <link rel="icon" href="/fav.ico">)X");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/fav.ico", "https://example.com/og.png",
                                                 "https://example.com/tw.png", "https://example.com/img/a.png",
                                                 "https://example.com/static/brand-mark.svg",
                                                 "https://example.com/photos/cat.jpg"}));
  EXPECT_EQ(c[1].Source, "meta");
  EXPECT_EQ(c[3].Source, "image");
  EXPECT_FALSE(c[3].LowPriority);
  EXPECT_TRUE(c[5].LowPriority);
}

// Plain img src values come first. url() values from an img style attribute and from a style block
// follow as LowPriority "style" candidates. A background with no url() adds nothing.
TEST(ExtractIconCandidates, StyleAttributesAndBlocks) {
  auto c = extractIconCandidates(kPage, R"X(<img style="background:url(/bg.png)" src="x.gif" alt="photo">
     <img style="color:red" src="/plain.jpg">
     <style>.a{background:#fff} .b{mask:url("/m.svg")}</style>)X");
  std::vector<std::string> got = urlsOf(c);
  EXPECT_EQ(got, (std::vector<std::string>{"https://example.com/app/x.gif", "https://example.com/plain.jpg",
                                           "https://example.com/bg.png", "https://example.com/m.svg"}));
  EXPECT_EQ(c[2].Source, "style");
  EXPECT_TRUE(c[2].LowPriority);
}

// Entries rank by descriptor (300w, then 2x, then 1x), and the repeated a.png appears once. The
// direct parse shows more: quotes are stripped, the data: entry is dropped, a fractional density
// scores 1, and an entry with no descriptor sorts after it.
TEST(ExtractIconCandidates, Srcset) {
  auto c = extractIconCandidates(kPage, R"X(<img class="logo" srcset="a.png 1x, b.png 2x, c.png 300w, a.png 1x">)X");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/app/c.png", "https://example.com/app/b.png",
                                                 "https://example.com/app/a.png"}));
  auto s = parseSrcsetCandidates("a.png 1.5x, 'q.png' 480w, data:x 2x, d.png");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].URL, "q.png");
  EXPECT_EQ(s[0].Score, 480);
  EXPECT_EQ(s[1].Score, 1);
  EXPECT_EQ(s[2].URL, "d.png");
}

// Only ld+json blocks are read, and the Organization logo url is taken. A malformed block and a
// plain script that assigns a path add nothing.
TEST(ExtractIconCandidates, JSONLD) {
  auto c = extractIconCandidates(kPage, R"X(<script type="application/ld+json">
     {"@type":"Organization","name":"Acme","logo":{"@type":"ImageObject","url":"https://example.com/logo.png","width":"60"}}
     </script><script type="application/ld+json">{not json</script>
     <script>var logo = "/x.png";</script>)X");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/logo.png"}));
  EXPECT_EQ(c[0].Source, "jsonld");
}

// Scanning stops at 512 tags. A link that is the 513th tag is never seen, while as the 512th it is
// found.
TEST(ExtractIconCandidates, TagLimit) {
  std::string page;
  for (int i = 0; i < 512; i++) page += "<meta name=x>";
  page += "<link rel=icon href=/late.png>";
  EXPECT_TRUE(extractIconCandidates(kPage, page).empty());
  std::string page2;
  for (int i = 0; i < 511; i++) page2 += "<meta name=x>";
  page2 += "<link rel=icon href=/late.png>";
  EXPECT_EQ(extractIconCandidates(kPage, page2).size(), 1u);
}

// On a github.com page, both the assets-host favicon and the page's own /favicon.ico are dropped,
// while a repository file on raw.github.com stays. Filtering the result a second time changes
// nothing.
TEST(ExtractIconCandidates, PlatformBrandIconsDropped) {
  auto c = extractIconCandidates("https://github.com/acme/tool", R"X(
     <link rel=icon href="https://github.githubassets.com/FAVICONS/favicon.svg">
     <link rel=icon href="/favicon.ico">
     <link rel=icon href="https://raw.github.com/acme/tool/logo.png">)X");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://raw.github.com/acme/tool/logo.png"}));
  EXPECT_EQ(dropPlatformBrandIconCandidates(c), c);
}

// The largest width among the pairs wins. "any" gives 0, a bare number is taken as is, and a pair
// missing its width gives 0.
TEST(IconDeclaredSize, Forms) {
  EXPECT_EQ(iconDeclaredSize("16x16 32x32"), 32);
  EXPECT_EQ(iconDeclaredSize("any"), 0);
  EXPECT_EQ(iconDeclaredSize("192"), 192);
  EXPECT_EQ(iconDeclaredSize("x48"), 0);
}

// Manifest icons rank by size, and the 16x16 entry that resolves to the same address as i192 is
// not listed again. Screenshots follow as "manifest-image" even at 194, which is larger than 192.
// Shortcut icons come last.
TEST(ExtractManifestIconCandidates, Ranking) {
  auto c = extractManifestIconCandidates("https://example.com/m/manifest.json", R"X({
    "icons":[{"src":"i192.png","sizes":"192x192","purpose":"any maskable"},
             {"src":"i512.png","sizes":"512x512"},
             {"src":"/m/i192.png","sizes":"16x16"}],
    "screenshots":[{"src":"shot.png","sizes":"194x194"}],
    "shortcuts":[{"name":"s","icons":[{"src":"sc.png","sizes":"96x96"}]}]})X");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/m/i512.png", "https://example.com/m/i192.png",
                                                 "https://example.com/m/shot.png", "https://example.com/m/sc.png"}));
  EXPECT_EQ(c[0].Source, "manifest");
  EXPECT_EQ(c[2].Source, "manifest-image");
}

// Text that is not JSON, an only icon whose purpose is an array, and an unparsable manifest
// address each give an empty list. Key names are matched without regard to case, and leading bytes
// before the object are tolerated.
TEST(ExtractManifestIconCandidates, BadManifestsGiveNothing) {
  EXPECT_TRUE(extractManifestIconCandidates("https://e.com/m.json", "not json").empty());
  EXPECT_TRUE(
      extractManifestIconCandidates("https://e.com/m.json", R"X({"icons":[{"src":"a.png","purpose":["any"]}]})X").empty());
  EXPECT_TRUE(extractManifestIconCandidates("::", R"X({"icons":[{"src":"a.png"}]})X").empty());
  EXPECT_EQ(extractManifestIconCandidates("https://e.com/m.json", "\xEF\xBB\xBF{\"ICONS\":[{\"SRC\":\"a.png\"}]}").size(),
            1u);
}

// Pages and manifests are hostile input: nesting, numbers and sizes that no
// real site sends must neither crash nor bend the order.
TEST(HostileCandidateInput, DeepJSONLDIsIgnoredWithoutRecursing) {
  // 100000 nested brackets exceed the nesting limit, so the whole ld+json block is ignored, yet
  // the later link icon is still found.
  std::string deep(100000, '[');
  deep.append(100000, ']');
  auto c = extractIconCandidates(kPage, "<script type=\"application/ld+json\">{\"logo\":" + deep +
                                            "}</script><link rel=icon href=/i.png>");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/i.png"}));
  // Nesting within the limit still yields its image.
  std::string nested(60, '[');
  nested.append("\"/deep/logo.png\"").append(60, ']');
  c = extractIconCandidates(kPage, "<script type=\"application/ld+json\">{\"logo\":" + nested + "}</script>");
  EXPECT_EQ(urlsOf(c), (std::vector<std::string>{"https://example.com/deep/logo.png"}));
}

// Unlike the ld+json case, over-deep nesting anywhere in a manifest discards its valid icons as
// well.
TEST(HostileCandidateInput, DeepManifestGivesNothing) {
  std::string body = R"X({"icons":[{"src":"a.png"}],"x":)X";
  for (int i = 0; i < 100000; i++) body += "[";
  for (int i = 0; i < 100000; i++) body += "]";
  body += "}";
  EXPECT_TRUE(extractManifestIconCandidates("https://e.com/m.json", body).empty());
}

TEST(HostileCandidateInput, HugeNumbersRankAsLargeWithoutOverflow) {
  // Numbers at the int64 maximum still parse with a positive score. The huge density sorts ahead
  // of the equally huge width, and both sort ahead of 2x.
  auto s = parseSrcsetCandidates("small.png 2x, huge.png 9223372036854775807x, wide.png 9223372036854775807w");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].URL, "huge.png");
  EXPECT_GT(s[0].Score, 0);
  EXPECT_EQ(s[1].URL, "wide.png");
  EXPECT_EQ(s[2].URL, "small.png");
  // Beyond 64 bits the number does not read at all: score 1, as for "1.5x".
  EXPECT_EQ(parseSrcsetCandidates("a.png 99999999999999999999999x")[0].Score, 1);

  auto m = extractManifestIconCandidates("https://e.com/m.json", R"X({"icons":[
    {"src":"small.png","sizes":"512x512"},
    {"src":"huge.png","sizes":"9223372036854775807x9223372036854775807","purpose":"any"}]})X");
  EXPECT_EQ(urlsOf(m), (std::vector<std::string>{"https://e.com/huge.png", "https://e.com/small.png"}));
  // Absurd sizes clamp to a common ceiling, so the two compare equal rather than wrapping around.
  EXPECT_EQ(iconDeclaredSize("9223372036854775807x9223372036854775807"), iconDeclaredSize("9999999999x1"));
}

// Extras go before the first LowPriority entry and keep their own order. An empty extra returns
// the list unchanged. Without any LowPriority entry the extras are appended, and an index past the
// end also appends.
TEST(InsertIconCandidates, BeforeLowPriority) {
  std::vector<IconCandidate> list = {{"a", "link"}, {"b", "meta"}, {"c", "image", false, true}, {"d", "style", false, true}};
  std::vector<IconCandidate> extra = {{"x", "favicon"}, {"y", "favicon"}};
  EXPECT_EQ(urlsOf(insertIconCandidatesBeforeLowPriority(list, extra)),
            (std::vector<std::string>{"a", "b", "x", "y", "c", "d"}));
  EXPECT_EQ(insertIconCandidatesBeforeLowPriority(list, {}), list);
  std::vector<IconCandidate> normal = {{"a", "link"}};
  EXPECT_EQ(urlsOf(insertIconCandidatesBeforeLowPriority(normal, extra)), (std::vector<std::string>{"a", "x", "y"}));
  EXPECT_EQ(urlsOf(insertIconCandidates(list, 99, extra)).back(), "y");
}

}  // namespace
}  // namespace vorna::icons
