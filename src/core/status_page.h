// The status page: one server-rendered HTML page for proxy, setup and
// application failures, styled like the admin login card.
//
// Plain data in, HTML out; callers send it with kStatusPageContentType and
// kStatusPageCacheControl and the reply's status. Every inserted value is
// escaped for its place; link targets with a scheme other than http or https
// are replaced by "#", so data can never add markup or script to the page.
//
// Visitors of any proxied application see these pages, so they are public:
// the page carries its own styles and icon (it requests nothing and renders
// whatever base path the admin front-end lives under), and a custom admin base
// path never appears on it.
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/html.h"
#include "core/admin_path.h"

namespace vorna::core {

inline constexpr std::string_view kStatusPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kStatusPageCacheControl = "no-store";
// The version token the admin page uses for its icon.
inline constexpr std::string_view kFaviconVersion = "20261022a";

struct StatusPageAction {
  std::string Label;
  std::string Href;   // empty: the page itself (the button reloads it)
  std::string Class;  // extra classes of the button; blank gets "ghost block"
};

struct StatusPageData {
  int StatusCode = 0;      // shown in the badge; 0: the reply's status
  std::string StatusText;  // badge text; empty: "HTTP <StatusCode>"
  std::string Label;       // short category beside the badge; optional
  std::string Tone;        // "default", "warning", "off" (or "on"); empty: by status
  std::string Title;
  std::string Message;
  std::string Detail;         // optional detail box
  std::string Footer;
  std::string AdminBasePath;  // empty: "/@admin"; decides whether admin links may show
  std::string FaviconURL;     // always replaced by publicPageIconURL() when rendering
  std::vector<StatusPageAction> Actions;
};

// The icon address of server-rendered pages for an admin base path:
// trimmed, trailing "/" cut, "/@admin" when nothing is left, + "/icon.png?v=...".
std::string faviconURL(std::string_view adminBasePath);

// The icon of public server-rendered pages: the product icon as a data:
// address, so it costs no request and names no admin base path.
std::string_view publicPageIconURL();

// True for a link into the admin front-end written with the built-in prefix:
// exactly "/@admin" or beginning with "/@admin/".
bool isAdminLink(std::string_view href);

// Steps before rendering: base path default, admin links (kept with the
// default base path; with a custom one, buttons into the admin front-end are
// dropped, since the page must neither reveal nor mis-state that path), icon,
// badge text, tone from `replyStatus` (<400 "default", 4xx "warning",
// >=500 "off"), default texts and the "重新尝试" button.
StatusPageData completeStatusPage(StatusPageData d, int replyStatus);

// The whole page for a reply with status `replyStatus`.
std::string renderStatusPage(const StatusPageData& d, int replyStatus);
// Same, for callers whose reply status is the record's StatusCode.
std::string renderStatusPage(const StatusPageData& d);

// The bare template: renders a fully filled record as it stands (no defaults,
// no rebasing, FaviconURL used as given). For renderers of other subsystems
// that supply every field themselves.
std::string executeStatusPageTemplate(const StatusPageData& d);

// A link target for href/src: "#" unless it is relative or http(s);
// characters not allowed in a URL are percent-encoded; not yet HTML-escaped.
std::string safeURL(std::string_view url);
// Like safeURL, but for image places (img src, icon link), which also accept
// data:image/ addresses: an image cannot run script.
std::string safeImageURL(std::string_view url);

}  // namespace vorna::core
