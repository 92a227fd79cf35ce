/*
 * Tests the fallback URL builders against concrete pages: the root-only and directory-plus-root
 * candidate lists, directory derivation, discovery page lists, HTML sniffing and the 16-candidate
 * cap. U parses a literal and dereferences the result without checking it, so every literal passed
 * to it must be a valid URI.
 */
#include "icons/fallback.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace vorna::icons {
namespace {

boost::urls::url U(const char* s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

TEST(FallbackIconCandidates, RootPage) {
  auto u = U("http://host:8080/?q=1#f");
  boost::urls::url_view uv = u;
  auto c = fallbackIconCandidates(&uv);
  // A root page yields only the 14 root entries, with the port kept and the query and fragment
  // dropped.
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[0].URL, "http://host:8080/favicon.ico");
  EXPECT_EQ(c[0].Source, "favicon");
  for (int i : {2, 3, 4}) {
    EXPECT_TRUE(c[size_t(i)].Manifest);
    EXPECT_EQ(c[size_t(i)].Source, "manifest");
  }
  EXPECT_EQ(c[2].URL, "http://host:8080/manifest.webmanifest");
  for (const auto& x : c) {
    EXPECT_EQ(x.URL.find('?'), std::string::npos);
    EXPECT_FALSE(x.LowPriority);
  }
  EXPECT_TRUE(fallbackIconCandidates(nullptr).empty());
}

TEST(FallbackIconCandidates, PageInDirectory) {
  auto u = U("https://h/app/index.html?x=1");
  boost::urls::url_view uv = u;
  auto c = fallbackIconCandidates(&uv);
  // The five directory names under /app/ come first, followed by the 14 root entries.
  ASSERT_EQ(c.size(), 19u);
  EXPECT_EQ(c[0].URL, "https://h/app/favicon.ico");
  EXPECT_EQ(c[4].URL, "https://h/app/logo.svg");
  EXPECT_EQ(c[5].URL, "https://h/favicon.ico");
}

TEST(FallbackIconDirectory, Forms) {
  EXPECT_EQ(fallbackIconDirectory(U("http://h/app/index.html?q#f")).buffer(), "http://h/app/");
  // Without a trailing slash the last segment is treated as a file, so /app maps to the root.
  EXPECT_EQ(fallbackIconDirectory(U("http://h/app")).buffer(), "http://h/");
  EXPECT_EQ(fallbackIconDirectory(U("http://h/app/")).buffer(), "http://h/app/");
  EXPECT_EQ(fallbackIconDirectory(U("http://h")).buffer(), "http://h/");
}

TEST(FallbackIconPageURLs, Lists) {
  auto a = U("http://h:81/app/index.html?q=1");
  boost::urls::url_view av = a;
  auto pages = fallbackIconPageURLs(&av);
  // The three directory pages come before the eight root pages, each group in table order.
  std::vector<std::string> want = {"http://h:81/app/@admin/", "http://h:81/app/admin/", "http://h:81/app/login",
                                   "http://h:81/@admin/",     "http://h:81/admin/",     "http://h:81/login",
                                   "http://h:81/dashboard",   "http://h:81/console/",   "http://h:81/manage/",
                                   "http://h:81/ui/",         "http://h:81/web/"};
  EXPECT_EQ(pages, want);
  auto root = U("http://h/");
  boost::urls::url_view rv = root;
  // At the root the directory pages are skipped, which leaves the eight root pages.
  EXPECT_EQ(fallbackIconPageURLs(&rv).size(), 8u);
  EXPECT_TRUE(fallbackIconPageURLs(nullptr).empty());
}

TEST(LooksLikeHTML, Cases) {
  EXPECT_TRUE(looksLikeHTML("text/html; charset=utf-8", "{}"));
  EXPECT_TRUE(looksLikeHTML("application/xhtml+xml", ""));
  EXPECT_TRUE(looksLikeHTML("", "  \n<!DOCTYPE HTML><html>"));
  // The XML prolog passes only because an html tag follows it.
  EXPECT_TRUE(looksLikeHTML("", "<?xml version=\"1.0\"?>\n<html xmlns=\"x\">"));
  EXPECT_FALSE(looksLikeHTML("application/json", "{\"a\":1}"));
  EXPECT_FALSE(looksLikeHTML("", "<?xml version=\"1.0\"?><svg/>"));
}

TEST(PageIconCandidates, TakesSixteenDistinctNormalOnes) {
  std::vector<IconCandidate> in;
  for (int i = 0; i < 20; i++) in.push_back({"https://h/" + std::to_string(i) + ".png", "link"});
  in.insert(in.begin(), {"https://h/0.png", "link"});
  in.insert(in.begin(), {"https://h/photo.jpg", "image", false, true});
  // A duplicate of 0.png and a low-priority image were put in front; both are skipped, so the
  // output starts at 0.png and stops at 15.png.
  auto out = pageIconCandidates(in);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0].URL, "https://h/0.png");
  EXPECT_EQ(out[15].URL, "https://h/15.png");
}

}  // namespace
}  // namespace vorna::icons
