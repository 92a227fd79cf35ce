/*
 * Builds the backend proxy's own failure answers. Each entry point first asks wantsHTML whether
 * the client gets a JSON envelope from core::jsonError or an HTML status page. The page path fills
 * a core::StatusPageData and hands it to renderServerStatusPage, which stamps in the host's admin
 * base path and writes headers, status and body. Links and paths into the admin front-end appear
 * only while adminPathIsPublic finds the default base path.
 */
#include "proxy/pages.h"

#include "base/strings.h"
#include "core/admin_path.h"
#include "core/reply.h"
#include "core/settings.h"
#include "core/store.h"

namespace vorna::proxy {

bool wantsHTML(const http::Request& r) {
  // Lower-cased first, so "APPLICATION/JSON" matches below.
  std::string accept = toLower(r.header.get("Accept"));
  if (accept.empty()) return true;
  if (contains(accept, "application/json")) return false;
  return contains(accept, "text/html") || contains(accept, "application/xhtml+xml") || contains(accept, "*/*");
}

std::string backendDisplayName(const Backend& b) {
  // A name that is only whitespace counts as missing, so Name " " with ID " nas " yields "nas".
  if (std::string n = trimSpace(b.Name); !n.empty()) return n;
  if (std::string id = trimSpace(b.ID); !id.empty()) return id;
  return "未命名后端";
}

namespace {

// Status pages are public: a custom admin base path must not appear on them.
bool adminPathIsPublic(const core::Host& s) { return s.adminBasePath() == core::kDefaultAdminBasePath; }

}  // namespace

void renderServerStatusPage(const core::Host& s, http::ResponseWriter& w, int status, core::StatusPageData d) {
  // Overwrites whatever AdminBasePath the caller put in d.
  d.AdminBasePath = s.adminBasePath();
  std::string body = core::renderStatusPage(d, status);
  w.header().set("Content-Type", std::string(core::kStatusPageContentType));
  w.header().set("Cache-Control", std::string(core::kStatusPageCacheControl));
  w.writeHeader(status);
  w.write(body);
}

void writeProxyError(const core::Host& s, http::ResponseWriter& w, const http::Request& r, int status,
                     std::string_view label, std::string_view title, std::string_view message,
                     std::string_view detail, std::string_view shortMessage) {
  if (!wantsHTML(r)) {
    core::jsonError(w, shortMessage, status);
    return;
  }
  core::StatusPageData d;
  d.Label = label;
  d.Title = title;
  d.Message = message;
  d.Detail = detail;
  d.Actions = {{"重新尝试", "", "ghost block"}};
  renderServerStatusPage(s, w, status, std::move(d));
}

void renderNoBackend(const core::Host& s, http::ResponseWriter& w, const http::Request& r) {
  if (!wantsHTML(r)) {
    core::jsonError(w, "未配置可用后端", 503);
    return;
  }
  // Read on every call, so a settings change takes effect on the next page without restarting.
  bool guide = s.store().settings()->GuideManagementPage;
  core::StatusPageData d;
  d.Label = "尚未配置后端";
  d.Title = "还没有可用的后端服务";
  if (guide) {
    d.Message = "请先到管理页添加并启用后端，然后设置默认后端或访问入口。";
    if (adminPathIsPublic(s)) {
      d.Footer = "添加或启用后端时，请前往管理后台：/@admin/";
      d.Actions = {{"重新尝试", "", "ghost block"}, {"前往管理后台", "/@admin/", "block"}};
    } else {
      d.Footer = "添加或启用后端时，请前往管理后台。";
      d.Actions = {{"重新尝试", "", "ghost block"}};
    }
  } else {
    d.Message = "当前没有可用的后端服务，请稍后刷新重试。";
    d.Footer = "请稍后刷新页面重试。";
    d.Actions = {{"重新尝试", "", "ghost block"}};
  }
  renderServerStatusPage(s, w, 503, std::move(d));
}

void renderSetupRequired(const core::Host& s, http::ResponseWriter& w, const http::Request& r) {
  const bool named = adminPathIsPublic(s);
  // Always the default path, never the configured one; it is only written out when named is true.
  const std::string base(core::kDefaultAdminBasePath);
  if (!wantsHTML(r)) {
    core::jsonError(w, named ? "尚未初始化管理密码，请先访问 " + base + "/ 完成初始化" : "尚未初始化管理密码，请先访问管理后台完成初始化",
                    503);
    return;
  }
  core::StatusPageData d;
  d.Label = "尚未初始化";
  d.Title = "还没有初始化管理密码";
  d.Message = "请先前往后台完成管理密码初始化，然后添加或启用后端并设置默认后端。";
  // With a custom base path, Detail and Actions stay unset, so neither the HTML page nor the JSON
  // message above carries any path.
  if (named) {
    d.Detail = "后台访问路径：" + base + "/";
    d.Actions = {{"前往后台初始化", base + "/", "block"}};
  }
  renderServerStatusPage(s, w, 503, std::move(d));
}

}  // namespace vorna::proxy
