#include "proxy/backend_proxy.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/net_address.h"
#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/identity.h"
#include "core/request_info.h"
#include "core/store.h"
#include "http/cookie.h"
#include "proxy/backends.h"
#include "proxy/pages.h"
#include "proxy/paths.h"
#include "proxy/rewrite.h"

namespace vorna::proxy {
namespace {

constexpr std::string_view kEntryPrefix = "/@app/";
constexpr std::string_view kBasicAuthPrefix = "/@auth/";
constexpr int kRouteCookieMaxAge = 2592000;  // 30 days

// A cookie that tells the browser to drop `name` at once.
http::Cookie expiringCookie(const std::string& name, bool secure) {
  http::Cookie c;
  c.name = name;
  c.path.assign(1, '/');
  c.maxAge = -1;
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  c.secure = secure;
  return c;
}

// Expiring cookie of a backend's own login (exact name, never Secure).
void expirePlainCookie(http::ResponseWriter& w, const std::string& name) {
  http::setCookie(w, expiringCookie(name, false));
}

// The checks a URL parser makes on an authority: an optional port of digits
// only, and no blanks, controls or characters that may not stand in a host.
bool validTargetHost(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || std::string_view("{}|\\^`").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  // Several colons need brackets: without them the text is no host:port.
  if (!hasPrefix(host, "[") && host.find(':') != host.rfind(':')) return false;
  return splitAuthority(host).has_value();
}

// Where a TCP backend's address points, or nothing when it does not parse
// as scheme://host[:port].
struct ParsedAddress {
  bool ok = false;
  std::string scheme, host;
};

// Asked on every proxied request for the same few addresses: each thread
// keeps its last answer rather than parsing the same text again.
const ParsedAddress& parseBackendAddress(const std::string& scheme, const std::string& address) {
  thread_local std::string lastScheme, lastAddress;  // the scheme is never empty once set
  thread_local ParsedAddress last;
  if (!lastScheme.empty() && scheme == lastScheme && address == lastAddress) return last;
  auto u = http::URL::parse(scheme + "://" + address);
  last = ParsedAddress{};
  if (u && validTargetHost(u->host)) last = ParsedAddress{true, u->scheme, u->host};
  lastScheme = scheme;
  lastAddress = address;
  return last;
}

// What the hooks of one forwarded request use.
struct ProxyCall {
  std::shared_ptr<const core::Config> cfg;  // holds *b
  const Backend* b = nullptr;
  http::ResponseWriter* w = nullptr;
  http::URL target;
  std::string upstreamPath;
  std::set<std::string> otherLogins;
  LoginState st;
};

}  // namespace

constexpr std::string_view kReservedExact[] = {"/app", "/cgi", "/@web", "/apps", "/@admin", "/@vorna"};
constexpr std::string_view kReservedPrefixes[] = {"/@admin/", "/@vorna/", "/@share/", "/@web/", "/@app/",
                                                  "/@auth/",  "/app/",    "/apps/",   "/cgi/"};
// Asked on every request: most paths are told apart by their second byte.
constexpr bool reservedSecondByte(char c) { return c == '@' || c == 'a' || c == 'c'; }
static_assert(std::ranges::all_of(kReservedExact, [](std::string_view p) { return reservedSecondByte(p[1]); }) &&
                  std::ranges::all_of(kReservedPrefixes, [](std::string_view p) { return reservedSecondByte(p[1]); }),
              "a reserved path must start with a byte reservedSecondByte accepts");

bool isReservedDomainPath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || !reservedSecondByte(path[1])) return false;
  for (std::string_view exact : kReservedExact)
    if (path == exact) return true;
  for (std::string_view prefix : kReservedPrefixes)
    if (hasPrefix(path, prefix)) return true;
  return false;
}

BackendProxy::BackendProxy(core::Host& host, std::shared_ptr<Forwarder> forwarder, NowFn now)
    : host_(host),
      forwarder_(std::move(forwarder)),
      addons_(std::make_shared<LoginAddons>()),
      now_(std::move(now)) {}

const std::string& BackendProxy::routeCookieName() const { return host_.cookies().route(); }

void BackendProxy::clearRouteCookie(http::ResponseWriter& w, const http::Request& r) {
  proxy::clearRouteCookie(host_, w, r);
}

void clearRouteCookie(const core::Host& h, http::ResponseWriter& w, const http::Request& r) {
  const std::string& name = h.cookies().route();
  const bool secure = core::isSecureRequest(r);
  // Sent with every proxied answer when switching is off: each thread keeps
  // the last line it built.
  // (An empty line is built again: a name no cookie may carry builds none.)
  thread_local std::string lastName, lastLine;
  thread_local bool lastSecure = false;
  if (lastLine.empty() || name != lastName || secure != lastSecure) {
    lastLine = expiringCookie(name, secure).toString();
    lastName = name;
    lastSecure = secure;
  }
  if (!lastLine.empty()) w.header().add("Set-Cookie", lastLine);
}

void BackendProxy::handleProxy(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.url.path;
  if (path == "/" && !host_.store().HasPassword()) {
    renderSetupRequired(host_, w, r);
    return;
  }
  if (hasPrefix(path, kBasicAuthPrefix)) {
    // The login form posts a body: read where reading may block.
    http::runOnWorker(w, r, [this](http::ResponseWriter& w2, http::Request& r2) { addons_->handleBasicAuth(host_, w2, r2); });
    return;
  }
  // One snapshot answers the whole request.
  const std::shared_ptr<const core::Config> snap = host_.store().snapshot();
  const core::Config& cfg = *snap;
  if (hasPrefix(path, kEntryPrefix)) {
    std::string id = path.substr(kEntryPrefix.size());
    const Backend* b = !id.empty() && id.find('/') == std::string::npos ? findBackend(cfg, id) : nullptr;
    if (b && b->Enabled) {
      if (kAllowSwitchEntry(cfg)) {
        handleSwitch(w, r, cfg, *b);
      } else {
        clearRouteCookie(w, r);
        http::redirect(w, r, "/", 302);
      }
      return;
    }
    writeProxyError(host_, w, r, 404, "入口不可用", "这个入口暂时无法访问",
                    "后端不存在或已被停用。请在管理页检查入口标识和启用状态。", "入口标识：" + id,
                    "后端不存在或已禁用");
    return;
  }

  std::string candidate;
  if (kAllowSwitchEntry(cfg)) {
    auto cookies = http::readCookies(r.header, routeCookieName());
    if (!cookies.empty()) candidate = cookies.front().value;
  } else {
    clearRouteCookie(w, r);
  }
  if (!candidate.empty()) {
    // An unknown or disabled backend is ignored; its cookie stays.
    if (const Backend* b = findBackend(cfg, candidate); b && b->Enabled) {
      proxyToBackend(w, r, snap, *b);
      return;
    }
  }
  if (auto site = rootWebSite(cfg)) {
    serveSite(w, r, snap, *site, hasPrefix(path, "/") ? path.substr(1) : path);
    return;
  }
  proxyToDefault(w, r, snap);
}

void BackendProxy::proxyToDefault(http::ResponseWriter& w, http::Request& r,
                                  const std::shared_ptr<const core::Config>& snap) {
  const Backend* b = defaultBackend(*snap);
  if (!b) {
    renderNoBackend(host_, w, r);
    return;
  }
  proxyToBackend(w, r, snap, *b);
}

void BackendProxy::handleSwitch(http::ResponseWriter& w, http::Request& r, const core::Config& cfg,
                                const Backend& b) {
  http::Cookie route;
  route.name = routeCookieName();
  route.value = b.ID;
  route.path.assign(1, '/');
  route.maxAge = kRouteCookieMaxAge;
  route.httpOnly = true;
  route.sameSite = http::SameSite::Lax;
  http::setCookie(w, route);

  const std::vector<Backend> all = listBackends(cfg);
  for (const auto& other : all) {
    if (other.ID == b.ID) continue;
    for (const auto& raw : other.AuthCookies) {
      std::string name = trimSpace(raw);
      if (name.empty()) continue;
      expirePlainCookie(w, name);
      if (other.CookieNamespace) expirePlainCookie(w, core::CookieNames::backendPrefix(other.ID) + name);
    }
  }
  for (const auto& other : all) {
    if (other.ID == b.ID || trimSpace(other.AuthTokenPath).empty()) continue;
    addons_->clearProxyAuthCookie(host_, w, r, other);
  }

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  std::string target = b.BasePath.empty() ? "/" : b.BasePath;
  http::redirect(w, r, fmt::format("{}?_app={}&t={}", target, http::queryEscape(b.ID), ns), 302);
}

void BackendProxy::serveSite(http::ResponseWriter& w, http::Request& r,
                             const std::shared_ptr<const core::Config>& snap, const HostedSite& site,
                             const std::string& sub) {
  if (!serveWebSite_) {
    http::notFound(w, r);
    return;
  }
  // Files come from disk.
  http::runOnWorker(w, r, [this, snap, site, sub](http::ResponseWriter& w2, http::Request& r2) {
    serveWebSite_(w2, r2, *snap, site, sub);
  });
}

void BackendProxy::proxyToBackend(http::ResponseWriter& w, http::Request& r,
                                  const std::shared_ptr<const core::Config>& snap, const Backend& b) {
  const core::Config& cfg = *snap;
  ForwardOptions opts;
  if (b.Type == "tcp") {
    std::string scheme = backendScheme(b);
    const ParsedAddress& u = parseBackendAddress(scheme, b.Address);
    if (!u.ok) {
      writeProxyError(host_, w, r, 502, "配置错误", "后端地址格式不正确",
                      "无法解析当前后端地址，请在管理页检查地址和端口。", "", "后端地址解析失败");
      return;
    }
    opts.target.kind = UpstreamTarget::Kind::kTCP;
    opts.target.scheme = u.scheme;
    opts.target.host = u.host;
    opts.target.skipTLSVerify = b.SkipTLSVerify && scheme == "https";
  } else if (b.Type == "unix") {
    opts.target.kind = UpstreamTarget::Kind::kUnix;
    opts.target.scheme = "http";
    opts.target.host = "unix";
    opts.target.socketPath = b.Address;
  } else {
    writeProxyError(host_, w, r, 502, "配置错误", "后端类型配置不正确",
                    "当前后端类型无法处理，请在管理页检查类型设置。", "", "未知后端类型");
    return;
  }
  // Everything the hooks use lives in one object that the exchange keeps:
  // on the event loop the hooks run after this function has returned.
  auto call = std::make_shared<ProxyCall>();
  ProxyCall* c = call.get();
  c->cfg = snap;
  c->b = &b;
  c->w = &w;
  c->target = opts.target.url();
  c->st.namespacePrefixes = cookieNamespacePrefixes(cfg);
  addons_->prepare(host_, b, r, c->st);
  c->otherLogins = allAuthCookieNames(cfg, b.ID);
  c->upstreamPath = backendUpstreamPath(b.BasePath, r.url.path);

  opts.director = [this, c](http::ProxyRequest& out) {
    const Backend& b = *c->b;
    out.url.scheme = c->target.scheme;
    out.url.host = c->target.host;
    if (c->upstreamPath != out.url.path) {
      out.url.path = c->upstreamPath;
      out.url.rawPath.clear();
    }
    // out.host keeps the client's Host.
    stripOwnAuthorization(out.header);
    addons_->takeLoginCookies(host_, out, b, c->st);
    removeRequestCookiesByPrefix(out.header, core::kTokenLoginCookiePrefix);
    addons_->restoreBridge(host_, out, b, c->st);
    for (const auto& h : b.StripRequestHeaders) {
      std::string name = trimSpace(h);
      if (!name.empty()) out.header.del(name);
    }
    addons_->applyLoginHeaders(host_, out, b, c->st);
    removeRequestCookie(out.header, routeCookieName());
    removeRequestCookie(out.header, core::kRouteCookie);
    for (const auto& name : c->otherLogins) removeRequestCookie(out.header, name);
    rewriteRequestCookies(out.header, c->st.namespacePrefixes, c->otherLogins, b);
  };
  opts.modifyResponse = [this, c](http::ProxyResponse& resp) -> Status {
    rewriteUpstreamResponse(resp.header, *resp.in, c->target, *c->b);
    return addons_->onResponse(host_, *c->w, *resp.in, resp, *c->b, c->st);
  };
  opts.errorHandler = [this, c](http::ResponseWriter& ew, http::Request& er, const Error& err) {
    log::printf("代理错误 [{} -> {}]: {}", c->upstreamPath, c->b->Address, err.message());
    std::string name = backendDisplayName(*c->b);
    writeProxyError(host_, ew, er, 502, "服务连接失败", "后端服务暂时不可用",
                    fmt::format("无法连接到后端服务「{}」。请确认服务已启动、地址和端口正确，或稍后重试。", name), "",
                    fmt::format("后端服务不可用: {}", name));
  };
  opts.state = std::move(call);
  // Answers the login add-ons read whole (bridged pages, token logins) are
  // forwarded from a worker thread, where reading may block.
  bool readsBody = c->st.bridgeOn ||
                   (c->st.tokenOn && matchesBackendConfiguredPath(c->upstreamPath, b.BasePath, c->st.tokenPath));
  if (readsBody) {
    auto fwd = forwarder_;
    auto o = std::make_shared<ForwardOptions>(std::move(opts));
    http::runOnWorker(w, r, [fwd, o](http::ResponseWriter& w2, http::Request& r2) { fwd->serve(w2, r2, std::move(*o)); });
    return;
  }
  forwarder_->serve(w, r, std::move(opts));
}

void BackendProxy::stripOwnAuthorization(http::Header& h) const {
  // A session this instance issued (an admin login, or the link token a
  // takeover sends with every request) would let the backend act as the
  // administrator; the backend's own credentials pass.
  std::string token = core::bearerToken(h.get("Authorization"));
  if (!token.empty() && host_.sessions().kindOf(token)) h.del("Authorization");
}

http::Handler BackendProxy::domainRouter(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    if (isReservedDomainPath(r.url.path)) {
      inner(w, r);
      return;
    }
    const std::shared_ptr<const core::Config> snap = host_.store().snapshot();
    DomainRouteResult route = domainRoute(*snap, r.host);
    if (route.backend) {
      proxyToBackend(w, r, snap, *route.backend);
      return;
    }
    if (route.site) {
      const std::string& p = r.url.path;
      serveSite(w, r, snap, *route.site, hasPrefix(p, "/") ? p.substr(1) : p);
      return;
    }
    inner(w, r);
  };
}

}  // namespace vorna::proxy
