// The status page: one server-rendered HTML page for proxy, setup and
// application failures, styled like the admin login card.
//
// Plain data in, HTML out; callers send it with kStatusPageContentType and
// kStatusPageCacheControl and the reply's status. Every inserted value is
// escaped for its place; link targets with a scheme other than http or https
// are replaced by "#", so data can never add markup or script to the page.
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/admin_path.h"

namespace vorna::core {

inline constexpr std::string_view kStatusPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kStatusPageCacheControl = "no-store";
// The version token the admin page uses for its icon.
inline constexpr std::string_view kFaviconVersion = "20261022a";

struct statusPageAction {
  std::string Label;
  std::string Href;   // empty: the page itself (the button reloads it)
  std::string Class;  // extra classes of the button; blank gets "ghost block"
};

struct statusPageData {
  int StatusCode = 0;      // shown in the badge; 0: the reply's status
  std::string StatusText;  // badge text; empty: "HTTP <StatusCode>"
  std::string Label;       // short category beside the badge; optional
  std::string Tone;        // "default", "warning", "off" (or "on"); empty: by status
  std::string Title;
  std::string Message;
  std::string Detail;         // optional detail box
  std::string Footer;
  std::string AdminBasePath;  // empty: "/@admin"
  std::string FaviconURL;     // always recomputed by renderStatusPage
  std::vector<statusPageAction> Actions;
};

// The icon address of server-rendered pages for an admin base path:
// trimmed, trailing "/" cut, "/@admin" when nothing is left, + "/icon.png?v=...".
std::string faviconURL(std::string_view adminBasePath);

// Maps links written with the built-in "/@admin" prefix onto the record's
// AdminBasePath: every occurrence in Message, Detail and Footer, and action
// targets that are exactly "/@admin" or begin with "/@admin/".
statusPageData rebaseStatusPageAdminPaths(statusPageData d);

// Steps before rendering: base path default, rebasing, icon address, badge
// text, tone from `replyStatus` (<400 "default", 4xx "warning", >=500 "off"),
// default texts and the "重新尝试" button.
statusPageData completeStatusPage(statusPageData d, int replyStatus);

// The whole page for a reply with status `replyStatus`.
std::string renderStatusPage(const statusPageData& d, int replyStatus);
// Same, for callers whose reply status is the record's StatusCode.
std::string renderStatusPage(const statusPageData& d);

// The bare template: renders a fully filled record as it stands (no defaults,
// no rebasing, FaviconURL used as given). For renderers of other subsystems
// that supply every field themselves.
std::string executeStatusPageTemplate(const statusPageData& d);

// Escaping helpers used by the page (and usable by other server-rendered pages).
// Text and quoted attribute values: & < > " ' escaped.
std::string htmlEscape(std::string_view s);
// A link target for href/src: "#" unless it is relative or http(s);
// characters not allowed in a URL are percent-encoded; not yet HTML-escaped.
std::string safeURL(std::string_view url);

}  // namespace vorna::core
