// The answers of the backend proxy that are not the backend's own: the status
// pages (or JSON envelopes for API clients) for a failed proxied request, for
// "no backend configured" and for "setup not done yet".
//
// `writeProxyError` and `wantsHTML` are shared with the application-package
// and fnOS proxies. Safe from any thread.
#pragma once

#include <string_view>

#include "proxy/config_records.h"
#include "core/host.h"
#include "core/status_page.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::proxy {

// Whether a failure should be answered with an HTML page rather than JSON,
// judged from the Accept header (missing: HTML; any application/json: JSON).
bool wantsHTML(const http::Request& r);

// The trimmed name, else the trimmed id, else "未命名后端".
std::string backendDisplayName(const Backend& b);

// Writes the status page with the server's admin base path, which decides
// whether links into the admin front-end may show (only at the default path:
// these pages are public and never reveal a custom one).
void renderServerStatusPage(const core::Host& s, http::ResponseWriter& w, int status, core::StatusPageData d);

// JSON envelope {code,msg=shortMessage} for API clients; otherwise the status
// page with the given texts and one "重新尝试" button.
void writeProxyError(const core::Host& s, http::ResponseWriter& w, const http::Request& r, int status,
                     std::string_view label, std::string_view title, std::string_view message,
                     std::string_view detail, std::string_view shortMessage);

// 503 "no backend available" (buttons depend on guide_management_page; the
// way to the admin front-end is named only while it lives at the default path).
void renderNoBackend(const core::Host& s, http::ResponseWriter& w, const http::Request& r);
// 503 "administrator password not set yet" (the admin path named likewise).
void renderSetupRequired(const core::Host& s, http::ResponseWriter& w, const http::Request& r);

}  // namespace vorna::proxy
