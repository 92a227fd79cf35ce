#include "core/status_page.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::core {
namespace {

constexpr std::string_view kAdminPrefix = "/@admin";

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
  if (colon == std::string_view::npos) return {};
  if (url.substr(0, colon).find('/') != std::string_view::npos) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) continue;  // browsers drop these before parsing
    scheme.push_back(c);
  }
  scheme = toLower(scheme);
  return scheme.empty() ? std::string(":") : scheme;
}

void appendEscaped(std::string& out, std::string_view s) { out += htmlEscape(s); }
void appendURL(std::string& out, std::string_view url) { out += htmlEscape(safeURL(url)); }

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // NUL never reaches the page
      default: out.push_back(c);
    }
  }
  return out;
}

std::string safeURL(std::string_view url) {
  std::string scheme = schemeOf(url);
  if (!scheme.empty() && scheme != "http" && scheme != "https") return "#";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (keepInURL(u)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string faviconURL(std::string_view adminBasePath) {
  std::string base = trimRight(trimSpace(adminBasePath), "/");
  if (base.empty()) base = std::string(kDefaultAdminBasePath);
  return fmt::format("{}/icon.png?v={}", base, kFaviconVersion);
}

statusPageData rebaseStatusPageAdminPaths(statusPageData d) {
  if (d.AdminBasePath.empty() || d.AdminBasePath == kAdminPrefix) {
    d.AdminBasePath = std::string(kAdminPrefix);
    return d;
  }
  const std::string& base = d.AdminBasePath;
  d.Message = replaceAll(d.Message, kAdminPrefix, base);
  d.Detail = replaceAll(d.Detail, kAdminPrefix, base);
  d.Footer = replaceAll(d.Footer, kAdminPrefix, base);
  for (auto& a : d.Actions) {
    if (a.Href == kAdminPrefix) {
      a.Href = base;
    } else if (hasPrefix(a.Href, "/@admin/")) {
      a.Href = base + a.Href.substr(kAdminPrefix.size());
    }
  }
  return d;
}

statusPageData completeStatusPage(statusPageData d, int replyStatus) {
  if (d.AdminBasePath.empty()) d.AdminBasePath = std::string(kDefaultAdminBasePath);
  d = rebaseStatusPageAdminPaths(std::move(d));
  d.FaviconURL = faviconURL(d.AdminBasePath);
  if (d.StatusCode == 0) d.StatusCode = replyStatus;
  if (d.StatusText.empty() && d.StatusCode > 0) d.StatusText = fmt::format("HTTP {}", d.StatusCode);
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
  if (d.Actions.empty()) d.Actions.push_back(statusPageAction{"重新尝试", "", "ghost block"});
  for (auto& a : d.Actions) {
    if (trimSpace(a.Class).empty()) a.Class = "ghost block";
  }
  return d;
}

std::string executeStatusPageTemplate(const statusPageData& d) {
  std::string h;
  h.reserve(2048);
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n";
  h += "<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>";
  appendEscaped(h, d.Title);
  h += " - Vorna</title>\n";
  h += "<link rel=\"icon\" type=\"image/png\" href=\"";
  appendURL(h, d.FaviconURL);
  h += "\">\n<link rel=\"stylesheet\" href=\"";
  appendURL(h, d.AdminBasePath + "/css/app.css");
  h += "\">\n</head>\n<body>\n<main class=\"login-wrap\">\n";
  h += "<section class=\"card login-card status-page-card\">\n";
  h += "<div class=\"login-brand\">\n<div class=\"login-logo\"><img src=\"";
  appendURL(h, d.FaviconURL);
  h += "\" alt=\"Vorna\"></div>\n";
  h += "<div class=\"login-sub\">Vorna · 服务器运维桌面系统</div>\n</div>\n";
  h += "<div class=\"status-page-status\">";
  if (!d.StatusText.empty()) {
    h += "<span class=\"badge ";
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

std::string renderStatusPage(const statusPageData& d, int replyStatus) {
  return executeStatusPageTemplate(completeStatusPage(d, replyStatus));
}

std::string renderStatusPage(const statusPageData& d) { return renderStatusPage(d, d.StatusCode); }

}  // namespace vorna::core
