#include "proxy/backend_proxy.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "core/backend.h"
#include "core/store.h"
#include "http/cookie.h"
#include "proxy/pages.h"
#include "proxy/paths.h"
#include "proxy/rewrite.h"

namespace vorna::proxy {
namespace {

constexpr std::string_view kEntryPrefix = "/@app/";
constexpr std::string_view kBasicAuthPrefix = "/@auth/";
constexpr int kRouteCookieMaxAge = 2592000;  // 30 days

// Expiring cookie of a backend's own login (exact name, never Secure).
void expirePlainCookie(http::ResponseWriter& w, const std::string& name) {
  http::Cookie c;
  c.name = name;
  c.path.assign(1, '/');
  c.maxAge = -1;
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  http::setCookie(w, c);
}

bool passwordFileMissing(const core::Store* store) {
  if (!store) return true;
  struct stat st {};
  return ::stat(store->pwPath().c_str(), &st) != 0;
}

// The checks a URL parser makes on an authority: an optional port of digits
// only, and no blanks, controls or characters that may not stand in a host.
bool validTargetHost(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || std::string_view("{}|\\^`").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  std::string_view rest = host;
  if (hasPrefix(rest, "[")) {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return false;
    rest = rest.substr(end + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return true;
  for (char c : rest.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isReservedDomainPath(std::string_view path) {
  for (std::string_view exact : {"/app", "/cgi", "/@web", "/apps", "/@admin", "/@vorna"})
    if (path == exact) return true;
  for (std::string_view prefix :
       {"/@admin/", "/@vorna/", "/@share/", "/@web/", "/@app/", "/@auth/", "/app/", "/apps/", "/cgi/"})
    if (hasPrefix(path, prefix)) return true;
  return false;
}

BackendProxy::BackendProxy(core::Server& server, std::shared_ptr<Forwarder> forwarder, NowFn now)
    : server_(server),
      forwarder_(std::move(forwarder)),
      addons_(std::make_shared<LoginAddons>()),
      now_(std::move(now)) {}

std::string BackendProxy::routeCookieName() const { return server_.cookieNamespace() + "proxy_backend"; }

void BackendProxy::clearRouteCookie(http::ResponseWriter& w, const http::Request& r) {
  proxy::clearRouteCookie(server_, w, r);
}

void clearRouteCookie(const core::Server& s, http::ResponseWriter& w, const http::Request& r) {
  http::Cookie c;
  c.name = s.cookieNamespace() + "proxy_backend";
  c.path.assign(1, '/');
  c.maxAge = -1;
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  c.secure = core::isSecureRequest(r);
  http::setCookie(w, c);
}

void BackendProxy::handleProxy(http::ResponseWriter& w, http::Request& r) {
  core::Store* store = server_.store();
  const std::string path = r.url.path;

  if (path == "/" && passwordFileMissing(store)) {
    renderSetupRequired(server_, w, r);
    return;
  }
  if (hasPrefix(path, kBasicAuthPrefix)) {
    addons_->handleBasicAuth(server_, w, r);
    return;
  }
  if (hasPrefix(path, kEntryPrefix)) {
    std::string id = path.substr(kEntryPrefix.size());
    std::optional<core::Backend> b;
    if (!id.empty() && id.find('/') == std::string::npos && store) b = store->GetBackend(id);
    if (b && b->Enabled) {
      if (store->AllowSwitchEntry()) {
        handleSwitch(w, r, *b);
      } else {
        clearRouteCookie(w, r);
        http::redirect(w, r, "/", 302);
      }
      return;
    }
    writeProxyError(server_, w, r, 404, "入口不可用", "这个入口暂时无法访问",
                    "后端不存在或已被停用。请在管理页检查入口标识和启用状态。", "入口标识：" + id,
                    "后端不存在或已禁用");
    return;
  }
  if (!store) {
    proxyToDefault(w, r);
    return;
  }

  std::string candidate;
  if (store->AllowSwitchEntry()) {
    auto cookies = http::readCookies(r.header, routeCookieName());
    if (!cookies.empty()) candidate = cookies.front().value;
  } else {
    clearRouteCookie(w, r);
  }
  if (!candidate.empty()) {
    // An unknown or disabled backend is ignored; its cookie stays.
    if (auto b = store->GetBackend(candidate); b && b->Enabled) {
      proxyToBackend(w, r, *b);
      return;
    }
  }
  if (auto site = store->RootWebSite()) {
    serveSite(w, r, *site, hasPrefix(path, "/") ? path.substr(1) : path);
    return;
  }
  proxyToDefault(w, r);
}

void BackendProxy::proxyToDefault(http::ResponseWriter& w, http::Request& r) {
  core::Store* store = server_.store();
  std::optional<core::Backend> b = store ? store->DefaultBackend() : std::nullopt;
  if (!b) {
    renderNoBackend(server_, w, r);
    return;
  }
  proxyToBackend(w, r, *b);
}

void BackendProxy::handleSwitch(http::ResponseWriter& w, http::Request& r, const core::Backend& b) {
  http::Cookie route;
  route.name = routeCookieName();
  route.value = b.ID;
  route.path.assign(1, '/');
  route.maxAge = kRouteCookieMaxAge;
  route.httpOnly = true;
  route.sameSite = http::SameSite::Lax;
  http::setCookie(w, route);

  std::vector<core::Backend> all = server_.store() ? server_.store()->ListBackends() : std::vector<core::Backend>{};
  for (const auto& other : all) {
    if (other.ID == b.ID) continue;
    for (const auto& raw : other.AuthCookies) {
      std::string name = trimSpace(raw);
      if (name.empty()) continue;
      expirePlainCookie(w, name);
      if (other.CookieNamespace) expirePlainCookie(w, "po_" + other.ID + "__" + name);
    }
  }
  for (const auto& other : all) {
    if (other.ID == b.ID || trimSpace(other.AuthTokenPath).empty()) continue;
    addons_->clearProxyAuthCookie(server_, w, r, other);
  }

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  std::string target = b.BasePath.empty() ? "/" : b.BasePath;
  http::redirect(w, r, fmt::format("{}?_app={}&t={}", target, http::queryEscape(b.ID), ns), 302);
}

void BackendProxy::serveSite(http::ResponseWriter& w, http::Request& r, const core::WebSite& site,
                             const std::string& sub) {
  if (serveWebSite_) serveWebSite_(w, r, site, sub);
  else http::notFound(w, r);
}

void BackendProxy::proxyToBackend(http::ResponseWriter& w, http::Request& r, const core::Backend& b) {
  ForwardOptions opts;
  if (b.Type == "tcp") {
    std::string scheme = core::backendScheme(b);
    auto u = http::URL::parse(scheme + "://" + b.Address);
    if (!u || !validTargetHost(u->host)) {
      writeProxyError(server_, w, r, 502, "配置错误", "后端地址格式不正确",
                      "无法解析当前后端地址，请在管理页检查地址和端口。", "", "后端地址解析失败");
      return;
    }
    opts.target.kind = UpstreamTarget::Kind::kTCP;
    opts.target.scheme = u->scheme;
    opts.target.host = u->host;
    opts.target.skipTLSVerify = b.SkipTLSVerify && scheme == "https";
  } else if (b.Type == "unix") {
    opts.target.kind = UpstreamTarget::Kind::kUnix;
    opts.target.scheme = "http";
    opts.target.host = "unix";
    opts.target.socketPath = b.Address;
  } else {
    writeProxyError(server_, w, r, 502, "配置错误", "后端类型配置不正确",
                    "当前后端类型无法处理，请在管理页检查类型设置。", "", "未知后端类型");
    return;
  }
  const http::URL target = opts.target.url();
  core::Store* store = server_.store();

  auto st = std::make_shared<LoginState>();
  st->namespacePrefixes = store ? store->CookieNamespacePrefixes() : std::vector<std::string>{};
  addons_->prepare(server_, b, r, *st);
  const std::set<std::string> otherLogins = store ? store->AllAuthCookieNames(b.ID) : std::set<std::string>{};
  const std::string upstreamPath = backendUpstreamPath(b.BasePath, r.url.path);

  opts.director = [this, &b, st, &otherLogins, &target, &upstreamPath](http::ProxyRequest& out) {
    out.url.scheme = target.scheme;
    out.url.host = target.host;
    if (upstreamPath != out.url.path) {
      out.url.path = upstreamPath;
      out.url.rawPath.clear();
    }
    // out.host keeps the client's Host.
    addons_->takeLoginCookies(server_, out, b, *st);
    removeRequestCookiesByPrefix(out.header, "proxy_auth_");
    addons_->restoreBridge(server_, out, b, *st);
    for (const auto& h : b.StripRequestHeaders) {
      std::string name = trimSpace(h);
      if (!name.empty()) out.header.del(name);
    }
    addons_->applyLoginHeaders(server_, out, b, *st);
    removeRequestCookie(out.header, routeCookieName());
    removeRequestCookie(out.header, "proxy_backend");
    for (const auto& name : otherLogins) removeRequestCookie(out.header, name);
    rewriteRequestCookies(out.header, st->namespacePrefixes, otherLogins, b);
  };
  opts.modifyResponse = [this, &w, &r, &b, st, &target](http::ProxyResponse& resp) -> Status {
    rewriteUpstreamResponse(resp.header, r, target, b);
    return addons_->onResponse(server_, w, r, resp, b, *st);
  };
  opts.errorHandler = [this, &b, &upstreamPath](http::ResponseWriter& ew, http::Request& er, const Error& err) {
    log::printf("代理错误 [{} -> {}]: {}", upstreamPath, b.Address, err.message());
    std::string name = backendDisplayName(b);
    writeProxyError(server_, ew, er, 502, "服务连接失败", "后端服务暂时不可用",
                    fmt::format("无法连接到后端服务「{}」。请确认服务已启动、地址和端口正确，或稍后重试。", name), "",
                    fmt::format("后端服务不可用: {}", name));
  };
  forwarder_->serve(w, r, opts);
}

http::Handler BackendProxy::domainRouter(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    core::Store* store = server_.store();
    if (!store || isReservedDomainPath(r.url.path)) {
      inner(w, r);
      return;
    }
    core::DomainRouteResult route = store->DomainRoute(r.host);
    switch (route.kind) {
      case core::DomainRouteResult::Kind::kBackend:
        proxyToBackend(w, r, route.backend);
        return;
      case core::DomainRouteResult::Kind::kWebSite: {
        const std::string& p = r.url.path;
        serveSite(w, r, route.site, hasPrefix(p, "/") ? p.substr(1) : p);
        return;
      }
      case core::DomainRouteResult::Kind::kNone:
        break;
    }
    inner(w, r);
  };
}

}  // namespace vorna::proxy
