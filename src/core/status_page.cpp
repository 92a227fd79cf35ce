/*
 * Builds the public status page as one HTML string. completeStatusPage fills defaults into a copy
 * of the caller's record, and strips admin links when the admin front-end is not at the default
 * base path. executeStatusPageTemplate then appends fixed markup, the inline style sheet and every
 * field. Each field is HTML-escaped; link and image targets first pass through safeURL or
 * safeImageURL. Those helpers find the scheme with schemeOf and percent-encode with a character
 * filter, and the inline icon is percent-encoded once and cached for the life of the process.
 */
#include "core/status_page.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "core/host.h"

namespace vorna::core {
namespace {

// Letters, digits and the URL's unreserved and delimiter characters pass unchanged. '%' is
// included so existing escapes are not encoded twice. Anything else, such as blanks, quotes, '<',
// '>' or a byte above 0x7F, becomes %XX.
bool keepInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/':
    case ':': case ';': case '=': case '?': case '@': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

// The scheme a browser would see, lower-cased; empty for a relative reference.
// Anything up to a ':' that no '/' precedes counts as a scheme, so unusual
// spellings (blanks, control characters) can only make a target unsafe.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  // No colon at all means a relative reference.
  if (colon == std::string_view::npos) return {};
  // A slash before the first colon, as in "/a:b" or "img/x:y", makes the colon part of a path, so
  // the reference is relative.
  if (url.substr(0, colon).find('/') != std::string_view::npos) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) continue;  // browsers drop these before parsing
    scheme.push_back(c);
  }
  scheme = toLower(scheme);
  // A colon with nothing kept before it, as in ":x", yields ":", a non-empty scheme that is not
  // http, so callers refuse it. With blanks and controls dropped, " Java\tScript:x" yields
  // "javascript".
  return scheme.empty() ? std::string(":") : scheme;
}

// Every character that `keep` refuses is percent-encoded.
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  // The extra quarter is only a capacity guess; encoded output may grow past it.
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (keep(u)) {
      out.push_back(c);
    } else {
      // Each refused byte becomes two upper-case hex digits, so a space becomes %20.
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Inside a data: address also quotes, "#", "%" and blanks must be encoded.
bool keepInDataURI(unsigned char c) {
  // Unlike keepInURL, this filter refuses '%', '#', quotes and blanks among others, so the SVG's
  // apostrophes become %27 and its '#' colours %23.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == ':' || c == '=' || c == ',';
}

void appendEscaped(std::string& out, std::string_view s) { out += htmlEscape(s); }
// The target is filtered and percent-encoded first, then HTML-escaped for the attribute, so an '&'
// in a query is kept by the filter and written as &amp;.
void appendURL(std::string& out, std::string_view url) { out += htmlEscape(safeURL(url)); }
void appendImageURL(std::string& out, std::string_view url) { out += htmlEscape(safeImageURL(url)); }

// The product icon drawn as vectors: sharp at every size and a few hundred
// bytes inline, where the 256 px picture would add tens of kilobytes to every
// error page.
constexpr std::string_view kBrandIconSVG =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'>"
    "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>"
    "<stop offset='0' stop-color='#2b59d3'/><stop offset='1' stop-color='#17a5b8'/></linearGradient></defs>"
    "<rect x='3' y='3' width='58' height='58' rx='14' fill='url(#g)'/>"
    "<path d='M19 15 32 37 45 15' fill='none' stroke='#fff' stroke-width='9' stroke-linecap='round' "
    "stroke-linejoin='round'/>"
    "<rect x='15' y='44' width='34' height='7' rx='3.5' fill='#fff' fill-opacity='.62'/></svg>";

// The page's own style sheet: the login card's look, self-contained, so the
// page renders without the admin front-end (which may live under any base path).
constexpr std::string_view kStatusPageStyle = R"CSS(
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif;color:#1c2433;background:#1e3a8a linear-gradient(135deg,#1e3a8a 0%,#0f766e 100%) fixed;-webkit-text-size-adjust:100%}
.login-wrap{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px 16px}
.card{background:#fff;border-radius:12px;box-shadow:0 24px 60px rgba(0,0,0,.28)}
.login-card{width:100%;max-width:420px;padding:32px 32px 20px;overflow-wrap:anywhere}
.login-brand{text-align:center;margin-bottom:18px}
.login-logo{display:flex;justify-content:center}
.login-logo img{display:block;width:64px;height:64px}
.login-sub{margin-top:8px;font-size:14px;color:#5b6678}
.status-page-status{display:flex;flex-wrap:wrap;align-items:center;justify-content:center;gap:8px;font-size:13px;color:#5b6678}
.badge{display:inline-block;padding:2px 10px;border-radius:999px;font-size:12px;font-weight:600;line-height:1.6;white-space:nowrap;background:#e8eefc;color:#1d4ed8}
.badge.warning{background:#fef3c7;color:#b45309}
.badge.off{background:#fee2e2;color:#b91c1c}
.badge.on{background:#dcfce7;color:#15803d}
h2{margin:14px 0 8px;font-size:20px;line-height:1.4;text-align:center}
.status-page-message{margin:0 0 14px;font-size:14px;line-height:1.7;color:#5b6678;text-align:center}
.status-page-detail{margin:0 0 16px;padding:10px 12px;border:1px solid #dfe4ec;border-radius:8px;background:#f8fafc;font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace;font-size:12px;line-height:1.6;white-space:pre-wrap}
.status-page-actions{display:flex;flex-direction:column;gap:10px}
.btn{display:inline-flex;align-items:center;justify-content:center;border:1px solid #2563eb;border-radius:8px;background:#2563eb;color:#fff;padding:9px 18px;font-size:14px;line-height:1.4;text-decoration:none;cursor:pointer}
.btn:hover{background:#1d4ed8;border-color:#1d4ed8}
.btn:focus-visible{outline:3px solid rgba(37,99,235,.35);outline-offset:2px}
.btn.block{display:flex;width:100%}
.btn.ghost{background:transparent;color:#2563eb}
.btn.ghost:hover{background:rgba(37,99,235,.08)}
.login-ver{margin-top:16px;font-size:12px;line-height:1.6;color:#98a2b3;text-align:center}
@media (max-width:480px){.login-card{padding:24px 20px 16px}h2{font-size:18px}}
)CSS";

}  // namespace

std::string safeURL(std::string_view url) {
  std::string scheme = schemeOf(url);
  // Relative references (empty scheme) and http or https pass; any other scheme, e.g. javascript
  // or mailto, replaces the whole target with "#".
  if (!scheme.empty() && scheme != "http" && scheme != "https") return "#";
  return percentEncode(url, keepInURL);
}

std::string safeImageURL(std::string_view url) {
  // Eleven characters is the length of "data:image/", compared ignoring case; a shorter input
  // simply fails the test. Other targets fall back to the http(s) rule.
  if (!hasPrefix(toLower(url.substr(0, 11)), "data:image/")) return safeURL(url);
  return percentEncode(url, keepInURL);
}

std::string_view publicPageIconURL() {
  // Built on the first call and kept in a function-local static, whose initialisation C++ runs
  // once even under concurrent first calls.
  static const std::string url = "data:image/svg+xml," + percentEncode(kBrandIconSVG, keepInDataURI);
  return url;
}

// Apart from the exact prefix, only paths that continue with a slash count, so a longer name that
// merely begins with the same letters does not match.
bool isAdminLink(std::string_view href) { return href == std::string_view(kAdminPrefix) || hasPrefix(href, "/@admin/"); }

std::string faviconURL(std::string_view adminBasePath) {
  // Surrounding blanks go, then the trailing slash: " /panel/ " gives "/panel", and "/" alone
  // gives an empty base and so the default path.
  std::string base = trimRight(trimSpace(adminBasePath), "/");
  if (base.empty()) base = std::string(kDefaultAdminBasePath);
  return fmt::format("{}/icon.png?v={}", base, kFaviconVersion);
}

StatusPageData completeStatusPage(StatusPageData d, int replyStatus) {
  if (d.AdminBasePath.empty()) d.AdminBasePath = std::string(kDefaultAdminBasePath);
  // Anyone may see this page: a custom admin base path stays private, so
  // buttons into the admin front-end only exist while it lives at the default.
  if (d.AdminBasePath != kDefaultAdminBasePath) {
    // Filtering runs before the defaults, so if every button was an admin link, the reload button
    // added below replaces them.
    std::erase_if(d.Actions, [](const StatusPageAction& a) { return isAdminLink(a.Href); });
  }
  // Any caller-supplied icon is overwritten, so no admin base path reaches the page through it.
  d.FaviconURL = std::string(publicPageIconURL());
  // With StatusCode 0 and replyStatus 404, the badge shows "HTTP 404" in tone "warning". A
  // StatusCode left at or below zero produces no badge text.
  if (d.StatusCode == 0) d.StatusCode = replyStatus;
  if (d.StatusText.empty() && d.StatusCode > 0) d.StatusText = fmt::format("HTTP {}", d.StatusCode);
  // Tone follows replyStatus, not StatusCode, so a record showing 502 on a 200 reply gets
  // "default".
  if (d.Tone.empty()) {
    if (replyStatus < 400) {
      d.Tone = "default";
    } else if (replyStatus < 500) {
      d.Tone = "warning";
    } else {
      d.Tone = "off";
    }
  }
  if (d.Title.empty()) d.Title = "请求未能完成";
  if (d.Message.empty()) d.Message = "当前请求暂时无法处理，请稍后重试。";
  if (d.Footer.empty()) d.Footer = "如果问题持续出现，请检查服务状态或联系管理员。";
  // The default button has an empty Href, which renders as href="" and so reloads the page.
  if (d.Actions.empty()) d.Actions.push_back(StatusPageAction{"重新尝试", "", "ghost block"});
  for (auto& a : d.Actions) {
    // A class that is blank after trimming, not only an empty one, gets the default.
    if (trimSpace(a.Class).empty()) a.Class = "ghost block";
  }
  return d;
}

std::string executeStatusPageTemplate(const StatusPageData& d) {
  std::string h;
  // Reserves room for the style sheet plus a rough allowance for the markup and fields.
  h.reserve(4096 + kStatusPageStyle.size());
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n";
  h += "<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>";
  appendEscaped(h, d.Title);
  h += " - Vorna</title>\n";
  h += "<link rel=\"icon\" type=\"";
  // The icon link's type follows the address: the inline SVG is announced as image/svg+xml and
  // anything else as PNG.
  h += hasPrefix(d.FaviconURL, "data:image/svg+xml") ? "image/svg+xml" : "image/png";
  h += "\" href=\"";
  // FaviconURL is used as given here; the same filtered value serves both the tab icon and the
  // card logo.
  appendImageURL(h, d.FaviconURL);
  h += "\">\n<style>";
  h += kStatusPageStyle;
  h += "</style>\n</head>\n<body>\n<main class=\"login-wrap\">\n";
  h += "<section class=\"card login-card status-page-card\">\n";
  h += "<div class=\"login-brand\">\n<div class=\"login-logo\"><img src=\"";
  appendImageURL(h, d.FaviconURL);
  h += "\" alt=\"Vorna\" width=\"64\" height=\"64\"></div>\n";
  h += "<div class=\"login-sub\">Vorna · 服务器运维桌面系统</div>\n</div>\n";
  h += "<div class=\"status-page-status\">";
  // Badge and label are each optional; the status row is written even when both are empty.
  if (!d.StatusText.empty()) {
    h += "<span class=\"badge ";
    // Tone becomes a CSS class of the badge; a value with no matching rule, such as "default",
    // gets the base badge look.
    appendEscaped(h, d.Tone);
    h += "\">";
    appendEscaped(h, d.StatusText);
    h += "</span>";
  }
  if (!d.Label.empty()) {
    h += "<span>";
    appendEscaped(h, d.Label);
    h += "</span>";
  }
  h += "</div>\n<h2>";
  appendEscaped(h, d.Title);
  h += "</h2>\n<p class=\"status-page-message\">";
  appendEscaped(h, d.Message);
  h += "</p>\n";
  if (!d.Detail.empty()) {
    h += "<div class=\"status-page-detail\">";
    appendEscaped(h, d.Detail);
    h += "</div>\n";
  }
  if (!d.Actions.empty()) {
    h += "<div class=\"status-page-actions\">\n";
    for (const auto& a : d.Actions) {
      h += "<a class=\"btn ";
      appendEscaped(h, a.Class);
      h += "\" href=\"";
      // Each href goes through safeURL, so a target with a scheme other than http or https renders
      // as "#".
      appendURL(h, a.Href);
      h += "\">";
      appendEscaped(h, a.Label);
      h += "</a>\n";
    }
    h += "</div>\n";
  }
  h += "<div class=\"login-ver\">";
  appendEscaped(h, d.Footer);
  h += "</div>\n</section>\n</main>\n</body>\n</html>\n";
  return h;
}

std::string renderStatusPage(const StatusPageData& d, int replyStatus) {
  // Defaults are filled into a copy, so the caller's record is left untouched.
  return executeStatusPageTemplate(completeStatusPage(d, replyStatus));
}

// With StatusCode 0 the reply status is 0 too, so no badge text is made and the tone falls to
// "default", since 0 is below 400.
std::string renderStatusPage(const StatusPageData& d) { return renderStatusPage(d, d.StatusCode); }

}  // namespace vorna::core
