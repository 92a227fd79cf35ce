/*
 * Tests for the status page. completeStatusPage fills a copy of a StatusPageData with defaults: a
 * tone taken from the reply status, badge text, a default retry button and the inline icon, and it
 * drops buttons into the admin front-end when the base path is custom. executeStatusPageTemplate
 * renders a record exactly as it stands, and renderStatusPage returns the completed, rendered
 * page. Further tests cover isAdminLink, publicPageIconURL, safeImageURL and faviconURL, and check
 * that every caller text reaches the page only HTML-escaped and that link targets pass a scheme
 * filter.
 */
#include "core/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorna::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A default record rendered for reply 502. The tone is "off" because 502 is at least 500, and the
// badge reads "HTTP 502". The title, heading, message and footer texts are the defaults. There is
// one ghost retry button whose empty href points back at the current document. No detail div is
// shown because Detail is empty.
TEST(StatusPage, EmptyRecordGetsEveryDefault) {
  std::string html = renderStatusPage(StatusPageData{}, 502);
  EXPECT_THAT(html, HasSubstr("<span class=\"badge off\">HTTP 502</span>"));
  EXPECT_THAT(html, HasSubstr("<title>请求未能完成 - Vorna</title>"));
  EXPECT_THAT(html, HasSubstr("<h2>请求未能完成</h2>"));
  EXPECT_THAT(html, HasSubstr("<p class=\"status-page-message\">当前请求暂时无法处理，请稍后重试。</p>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"login-ver\">如果问题持续出现，请检查服务状态或联系管理员。</div>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"btn ghost block\" href=\"\">重新尝试</a>"));
  EXPECT_THAT(html, Not(HasSubstr("class=\"status-page-detail\"")));
  EXPECT_THAT(html, HasSubstr("<html lang=\"zh-CN\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  // The same inline icon address appears twice: once as the favicon link and once as the 64x64
  // logo image.
  const std::string icon(publicPageIconURL());
  EXPECT_THAT(html, HasSubstr("<link rel=\"icon\" type=\"image/svg+xml\" href=\"" + icon + "\">"));
  EXPECT_THAT(html, HasSubstr("<img src=\"" + icon + "\" alt=\"Vorna\" width=\"64\" height=\"64\">"));
  // Self-contained: its own styles, nothing fetched from the admin front-end.
  EXPECT_THAT(html, HasSubstr("<style>"));
  EXPECT_THAT(html, HasSubstr(".login-logo img{display:block;width:64px;height:64px}"));
  // No "stylesheet" means no external style link is emitted, and no "/@admin" means no asset is
  // loaded from the admin path.
  EXPECT_THAT(html, Not(HasSubstr("stylesheet")));
  EXPECT_THAT(html, Not(HasSubstr("/@admin")));
  EXPECT_THAT(html, HasSubstr("<div class=\"login-sub\">Vorna · 服务器运维桌面系统</div>"));
  EXPECT_THAT(html, HasSubstr("<section class=\"card login-card status-page-card\">"));
}

// Tone table: a reply from 200 to 399 gives "default", 400 to 499 gives "warning", and 500 or more
// gives "off". In the row {502, 200}, tone comes from the 502 reply, so the result is "off", and a
// non-empty Tone is returned unchanged.
TEST(StatusPage, ToneFollowsTheReplyStatusUnlessGiven) {
  struct Case {
    int reply;
    int statusCode;
    std::string tone;
    std::string want;
  };
  const Case cases[] = {
      {200, 0, "", "default"}, {302, 0, "", "default"}, {399, 0, "", "default"},
      {400, 0, "", "warning"}, {404, 0, "", "warning"}, {499, 0, "", "warning"},
      {500, 0, "", "off"},     {503, 0, "", "off"},
      {502, 200, "", "off"},  // the reply's status decides, not StatusCode
      {502, 0, "on", "on"},   // the caller's tone wins
  };
  for (const auto& c : cases) {
    StatusPageData d;
    d.StatusCode = c.statusCode;
    d.Tone = c.tone;
    // Each failing row is labelled with its reply status and tone.
    EXPECT_EQ(completeStatusPage(d, c.reply).Tone, c.want) << c.reply << " " << c.tone;
  }
}

// StatusText defaults to "HTTP " plus StatusCode, independent of the reply: 418 gives "HTTP 418"
// although the reply is 502. A caller's own text is kept as is.
TEST(StatusPage, BadgeTextDefaults) {
  StatusPageData d;
  d.StatusCode = 418;
  EXPECT_EQ(completeStatusPage(d, 502).StatusText, "HTTP 418");
  d.StatusText = "离线";
  EXPECT_EQ(completeStatusPage(d, 502).StatusText, "离线");
  // Without a status at all there is no badge.
  std::string html = renderStatusPage(StatusPageData{});
  EXPECT_THAT(html, Not(HasSubstr("class=\"badge")));
  // The one-argument form uses StatusCode as the reply status.
  StatusPageData e;
  e.StatusCode = 404;
  // Here 404 doubles as the reply status and falls in 400 to 499, so the badge class is "warning".
  EXPECT_THAT(renderStatusPage(e), HasSubstr("<span class=\"badge warning\">HTTP 404</span>"));
}

// Label is rendered right after the badge text, in its own span. Detail gets its own div only when
// it is non-empty.
TEST(StatusPage, LabelAndDetailShownWhenSet) {
  StatusPageData d;
  d.Label = "服务连接失败";
  d.Detail = "dial tcp 127.0.0.1:9: connection refused";
  std::string html = renderStatusPage(d, 502);
  EXPECT_THAT(html, HasSubstr("HTTP 502</span><span>服务连接失败</span>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"status-page-detail\">dial tcp 127.0.0.1:9: connection refused</div>"));
}

// A non-blank class is kept, while an empty or whitespace-only class becomes "ghost block". The
// rendered class is "btn " followed by that value, and buttons keep their given order.
TEST(StatusPage, ActionClassesAndOrder) {
  StatusPageData d;
  d.Actions = {{"打开后台", "/@admin/", "block"}, {"返回", "/", "  "}, {"帮助", "https://example.com/h", ""}};
  auto c = completeStatusPage(d, 503);
  ASSERT_EQ(c.Actions.size(), 3u);
  EXPECT_EQ(c.Actions[0].Class, "block");
  EXPECT_EQ(c.Actions[1].Class, "ghost block");
  EXPECT_EQ(c.Actions[2].Class, "ghost block");
  std::string html = executeStatusPageTemplate(c);
  // Comparing the positions of the three labels shows that the buttons render in the order given.
  auto a = html.find("打开后台"), b = html.find("返回"), h = html.find("帮助");
  EXPECT_LT(a, b);
  EXPECT_LT(b, h);
  EXPECT_THAT(html, HasSubstr("<a class=\"btn block\" href=\"/@admin/\">打开后台</a>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"btn ghost block\" href=\"https://example.com/h\">帮助</a>"));
  EXPECT_THAT(html, Not(HasSubstr("重新尝试"))) << "no default button when the caller gave one";
}

// With a non-default AdminBasePath, every button whose href passes isAdminLink (a, b, g) is
// dropped. The others keep their order: "/@adminx" only shares the prefix, the absolute URL is not
// a path, and "/" and "" are plain.
TEST(StatusPage, CustomAdminBasePathNeverAppears) {
  StatusPageData d;
  d.AdminBasePath = "/ops-panel";
  d.Message = "请打开 /@admin/api";
  d.Actions = {{"a", "/@admin/", ""},       {"b", "/@admin", ""},
               {"c", "/@adminx", ""},       {"d", "https://example.com/@admin/", ""},
               {"e", "/", ""},              {"f", "", ""},
               {"g", "/@admin/apps/1?x=1", ""}};
  auto c = completeStatusPage(d, 502);
  std::vector<std::string> hrefs;
  // Only the hrefs are collected, so the comparison below checks both which buttons were removed
  // and the order of the rest.
  for (const auto& a : c.Actions) hrefs.push_back(a.Href);
  // Buttons into the admin front-end go; every other target stays as given.
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/@adminx", "https://example.com/@admin/", "/", ""}));
  EXPECT_EQ(c.Message, "请打开 /@admin/api") << "texts are never rewritten onto the custom path";
  EXPECT_EQ(d.Actions.size(), 7u) << "the caller's record is not changed";
  std::string html = renderStatusPage(d, 502);
  EXPECT_THAT(html, Not(HasSubstr("ops-panel")));

  // Only admin buttons: the page still offers the default one.
  StatusPageData only;
  only.AdminBasePath = "/ops-panel";
  // Once the admin button is dropped no caller button remains, so completion adds the default
  // retry button with an empty href.
  only.Actions = {{"前往管理后台", "/@admin/", "block"}};
  auto o = completeStatusPage(only, 503);
  ASSERT_EQ(o.Actions.size(), 1u);
  EXPECT_EQ(o.Actions[0].Label, "重新尝试");
  EXPECT_EQ(o.Actions[0].Href, "");
}

// An empty base path and "/@admin" both complete to "/@admin", which counts as the default path,
// so admin buttons and texts stay unchanged.
TEST(StatusPage, DefaultBasePathKeepsAdminLinks) {
  for (std::string base : {"", "/@admin"}) {
    StatusPageData d;
    d.AdminBasePath = base;
    d.Message = "/@admin/api";
    d.Actions = {{"a", "/@admin/", ""}, {"b", "/@admin", ""}};
    auto c = completeStatusPage(d, 503);
    EXPECT_EQ(c.AdminBasePath, "/@admin");
    EXPECT_EQ(c.Message, "/@admin/api");
    ASSERT_EQ(c.Actions.size(), 2u);
    EXPECT_EQ(c.Actions[0].Href, "/@admin/");
    EXPECT_EQ(c.Actions[1].Href, "/@admin");
  }
}

// isAdminLink accepts exactly "/@admin" or a string that starts with "/@admin/" or
// "/@admin?"-style continuations after a '/'. "/@adminx" fails because the next character is not
// '/', and absolute URLs and a leading space also fail.
TEST(StatusPage, AdminLinks) {
  for (const char* yes : {"/@admin", "/@admin/", "/@admin/x?y=1"}) EXPECT_TRUE(isAdminLink(yes)) << yes;
  for (const char* no : {"", "/", "/@adminx", "/@admi", "@admin/", "https://h/@admin/", " /@admin/"})
    EXPECT_FALSE(isAdminLink(no)) << no;
}

// A custom base path leaves the default message and the retry button's empty href untouched.
TEST(StatusPage, DefaultTextsAreNotRebased) {
  StatusPageData d;
  d.AdminBasePath = "/desk";
  auto c = completeStatusPage(d, 500);
  EXPECT_EQ(c.Message, "当前请求暂时无法处理，请稍后重试。");
  EXPECT_EQ(c.Actions[0].Href, "");
}

// Whatever FaviconURL the caller sets, and whatever the base path, completion replaces it with the
// inline icon.
TEST(StatusPage, CallersFaviconIsAlwaysReplaced) {
  StatusPageData d;
  d.FaviconURL = "https://evil.example/x.png";
  d.AdminBasePath = "/desk/";
  auto c = completeStatusPage(d, 500);
  EXPECT_EQ(c.FaviconURL, publicPageIconURL());
}

// The icon is a percent-encoded SVG data address containing none of the listed characters. That is
// why safeImageURL and htmlEscape both return it unchanged.
TEST(PublicPageIcon, AnInlineImageThatNeedsNoEscaping) {
  std::string_view icon = publicPageIconURL();
  EXPECT_TRUE(hasPrefix(icon, "data:image/svg+xml,"));
  EXPECT_EQ(icon.find_first_of("<>\"'# &"), std::string_view::npos) << "percent-encoded throughout";
  EXPECT_EQ(safeImageURL(icon), icon);
  EXPECT_EQ(htmlEscape(icon), icon);
  EXPECT_LT(icon.size(), 1200u) << "small enough to inline twice in every page";
}

// safeImageURL keeps data addresses with an image type, matching the "data:" prefix
// case-insensitively, and percent-encodes raw characters inside them: '<' becomes %3C, space %20,
// '"' %22 and '>' %3E. Other data types and script schemes become "#", and plain paths are kept.
TEST(PublicPageIcon, ImagePlacesAcceptOnlyImageDataAddresses) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"data:image/png;base64,iVBO", "data:image/png;base64,iVBO"},
      {"DATA:image/svg+xml,%3Csvg", "DATA:image/svg+xml,%3Csvg"},
      {"data:image/svg+xml,<svg a=\"1\">", "data:image/svg+xml,%3Csvg%20a=%221%22%3E"},
      {"data:text/html,<script>", "#"},
      {"javascript:alert(1)", "#"},
      {"/x/icon.png?v=1", "/x/icon.png?v=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeImageURL(c.in), c.want) << quote(c.in);
}

// faviconURL trims whitespace, strips trailing slashes, and treats an empty result or "/" as
// "/@admin". It then appends "/icon.png" with a fixed version query. For example, " /desk/ " gives
// "/desk" and then "/desk/icon.png?v=…".
TEST(FaviconURL, TrimsAndDefaults) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "/@admin/icon.png?v=20261022a"},          {"/", "/@admin/icon.png?v=20261022a"},
      {"   ", "/@admin/icon.png?v=20261022a"},       {" /desk/ ", "/desk/icon.png?v=20261022a"},
      {"/desk///", "/desk/icon.png?v=20261022a"},    {"/@admin", "/@admin/icon.png?v=20261022a"},
      {"/ops-panel", "/ops-panel/icon.png?v=20261022a"},
  };
  for (const auto& c : cases) EXPECT_EQ(faviconURL(c.in), c.want) << quote(c.in);
}

// One string containing markup, both quote kinds and an ampersand is put into every text field and
// into a button's label and class. The escaped form writes the quotes as &#34; and &#39;.
TEST(StatusPageEscaping, EveryTextFieldIsShownAsText) {
  const std::string evil = "<script>alert(\"x\")</script>&'";
  const std::string escaped = "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&amp;&#39;";
  StatusPageData d;
  d.StatusText = d.Label = d.Title = d.Message = d.Detail = d.Footer = evil;
  d.Actions = {{evil, "/ok", evil}};
  std::string html = renderStatusPage(d, 500);
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("\"x\"")));
  size_t count = 0;
  // Restarting each search at p + 1 counts every occurrence of the escaped string exactly once.
  for (size_t p = html.find(escaped); p != std::string::npos; p = html.find(escaped, p + 1)) count++;
  // title, badge, label, h2, message, detail, footer, button text, button class
  EXPECT_EQ(count, 9u);
}

// Tone lands inside the badge's class attribute escaped, so its quote becomes &#34; and cannot
// close the attribute.
TEST(StatusPageEscaping, ToneCannotBreakOutOfItsAttribute) {
  StatusPageData d;
  d.Tone = "off\" onmouseover=\"alert(1)";
  std::string html = renderStatusPage(d, 500);
  EXPECT_THAT(html, HasSubstr("class=\"badge off&#34; onmouseover=&#34;alert(1)\""));
}

// Every listed href becomes "#". This covers script schemes in any letter case, schemes with
// leading whitespace or control bytes, schemes split by a tab or newline, data:, vbscript: and
// file: schemes, an empty scheme, and a query-only target. Lowercasing the whole page then shows
// that "script:" appears nowhere, not even in text.
TEST(StatusPageEscaping, UnsafeLinkTargetsNeverReachHref) {
  const std::string unsafe[] = {
      "javascript:alert(1)", "JavaScript:alert(1)", " javascript:alert(1)", "java\tscript:alert(1)",
      "java\nscript:alert(1)", "\x01javascript:alert(1)", "data:text/html,<script>alert(1)</script>",
      "vbscript:msgbox(1)", "file:///etc/passwd", ":foo", "?a=javascript:alert(1)",
  };
  for (const auto& href : unsafe) {
    StatusPageData d;
    d.Actions = {{"go", href, "block"}};
    std::string html = renderStatusPage(d, 502);
    EXPECT_THAT(html, HasSubstr("<a class=\"btn block\" href=\"#\">go</a>")) << quote(href);
    EXPECT_THAT(toLower(html), Not(HasSubstr("script:"))) << quote(href);
  }
}

// Accepted targets are empty, absolute paths, relative paths and http(s) in any case. Inside the
// href, '&' is HTML-escaped to &amp;, while space, '"', '<', '>' and non-ASCII bytes are
// percent-encoded as UTF-8, so the two CJK characters become six %XX bytes. "javascript:" after a
// leading slash is left as path text.
TEST(StatusPageEscaping, SafeLinkTargetsAreKeptAndEncoded) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"/", "/"},
      {"/@admin/apps?id=1&x=2#top", "/@admin/apps?id=1&amp;x=2#top"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"HTTP://example.com/", "HTTP://example.com/"},
      {"/path/javascript:x", "/path/javascript:x"},
      {"/a\"><script>", "/a%22%3E%3Cscript%3E"},
      {"/文件", "/%E6%96%87%E4%BB%B6"},
      {"relative/page", "relative/page"},
  };
  for (const auto& c : cases) {
    StatusPageData d;
    d.Actions = {{"go", c.in, "block"}};
    std::string html = renderStatusPage(d, 502);
    EXPECT_THAT(html, HasSubstr("<a class=\"btn block\" href=\"" + c.want + "\">go</a>")) << quote(c.in);
  }
}

// AdminBasePath is never written into the page, so markup placed in it cannot appear, nor can its
// "/x" prefix.
TEST(StatusPageEscaping, AdminBasePathNeverReachesThePage) {
  StatusPageData d;
  d.AdminBasePath = "/x\"><script>";
  std::string html = renderStatusPage(d, 500);
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("/x")));
}

// executeStatusPageTemplate adds nothing. FaviconURL is used as given, no retry button appears
// without Actions, and no badge appears without StatusText. Defaults exist only after
// completeStatusPage.
TEST(StatusPageTemplate, RendersAFilledRecordAsItStands) {
  StatusPageData d;
  d.AdminBasePath = "/custom";
  d.FaviconURL = "/custom/own.png";
  d.Message = "/@admin stays";
  std::string html = executeStatusPageTemplate(d);
  EXPECT_THAT(html, HasSubstr("href=\"/custom/own.png\""));
  EXPECT_THAT(html, HasSubstr("/@admin stays"));
  EXPECT_THAT(html, Not(HasSubstr("class=\"status-page-actions\""))) << "no default button";
  EXPECT_THAT(html, Not(HasSubstr("class=\"badge"))) << "no badge without a text";
}

}  // namespace
}  // namespace vorna::core
