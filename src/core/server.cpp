#include "core/server.h"

#include <sys/stat.h>

#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "core/admin_path.h"
#include "core/backend.h"
#include "core/password.h"
#include "core/reply.h"
#include "core/settings.h"
#include "core/status_page.h"
#include "core/store.h"
#include "core/domains.h"
#include "icons/resolver.h"

namespace vorna::core {
namespace {

// The fnOS application tree; support is on only when it exists at start-up.
std::string fnosAppsRoot() {
  if (const char* env = std::getenv("VORNA_FNOS_APPS_DIR"); env && *env) return env;
  return "/var/apps";
}

bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes the lenient JSON object of a login-style body; false on anything
// that is not an object.
std::optional<Json> decodeLenientObject(http::Request& r) {
  auto body = r.readAll(size_t(64) << 20);
  if (!body) return std::nullopt;
  auto j = parseFirstJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

void expireCookie(http::ResponseWriter& w, const std::string& name, bool secure, http::SameSite ss) {
  http::Cookie c;
  c.name = name;
  c.path = "/";
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = ss;
  http::setCookie(w, c);
}

}  // namespace

std::string clientIP(const http::Request& r) {
  const std::string& a = r.remoteAddr;
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end != std::string::npos && end + 1 < a.size() && a[end + 1] == ':') return a.substr(1, end - 1);
    return a;
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

bool isSecureRequest(const http::Request& r) { return r.tls || equalFold(r.header.get("X-Forwarded-Proto"), "https"); }

Server::Server(Store* store, ServerOptions opts) : store_(store), opts_(std::move(opts)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::NewServer(Store* store, ServerOptions opts) {
  std::unique_ptr<Server> s(new Server(store, std::move(opts)));
  s->fnosSupported_ = false;  // the fnOS integration is not part of this build yet
  (void)fnosAppsRoot;
  (void)isDirectory;
  std::string dir = store ? store->Dir() : std::string();
  s->sessions_ = std::make_unique<SessionStore>(s->opts_.monoNow, s->opts_.startSweeps);
  s->identity_ = std::make_unique<instanceIdentity>(dir);
  s->guard_ = std::make_unique<LoginGuard>(s->opts_.monoNow, s->opts_.startSweeps);
  s->loginRate_ = std::make_unique<RateLimiter>(1.0 / 12.0, 5.0, s->opts_.monoNow);
  s->registerRoutes();
  return s;
}

std::string Server::adminBasePath() const { return store_ ? store_->GetAdminBasePath() : std::string(kAdminPrefix); }

// ---------------------------------------------------------------------------
// Route table and handler chain

void Server::registerRoutes() {
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  // Extension slots are read at request time: they are filled after
  // construction but before serving starts.
  auto slot = [this](http::Handler ServerExtensions::*member) -> http::Handler {
    return [this, member](http::ResponseWriter& w, http::Request& r) {
      const http::Handler& h = ext_.*member;
      if (h) h(w, r);
      else plainNotFound(w);
    };
  };
  mux_.handle("/@vorna/auth-bridge.js", slot(&ServerExtensions::authBridgeScript));
  mux_.handle("/@admin/api/link/login", slot(&ServerExtensions::linkLogin));
  mux_.handle("/@admin/api/link/logout", slot(&ServerExtensions::linkLogout));
  mux_.handle("/@admin/api/link/session", slot(&ServerExtensions::linkSession));
  mux_.handle("/@admin/api/remote/connect", slot(&ServerExtensions::remoteConnect));
  mux_.handle("/@admin/api/remote/disconnect", slot(&ServerExtensions::remoteDisconnect));
  mux_.handle("/@admin/api/remote/status", slot(&ServerExtensions::remoteStatus));
  mux_.handle("/@admin/api/remote/ping", slot(&ServerExtensions::remotePing));
  mux_.handle("/@admin/api/remote/reconnect", slot(&ServerExtensions::remoteReconnect));
  mux_.handle("/@admin/api/session", bind(&Server::handleSession));
  mux_.handle("/@admin/api/login", bind(&Server::apiLogin));
  mux_.handle("/@admin/api/setup", bind(&Server::apiSetup));
  mux_.handle("/@admin/api/cache/clear", bind(&Server::apiClearBrowserState));
  // The terminal WebSocket arrives with the terminal subsystem; until then the
  // admin API answers its path like any unknown one.
  mux_.handle("/@admin/api/", remoteDispatch(requireAuth(bind(&Server::handleAdminAPI))));
  mux_.handle("/@admin/", bind(&Server::serveAdminFrontend));
  // Shares and hosted sites arrive with the files subsystem: plain 404 until then.
  auto notYet = [](http::ResponseWriter& w, http::Request&) { plainNotFound(w); };
  mux_.handle("/@share/", remoteDispatch(notYet));
  mux_.handle("/@web", remoteDispatch(notYet));
  mux_.handle("/@web/", remoteDispatch(notYet));
  // Application packages arrive with their subsystem; until then /apps is
  // proxied like any other unclaimed path.
  mux_.handle("/@app/", remoteDispatch(slot(&ServerExtensions::proxy)));
  mux_.handle("/", remoteDispatch(slot(&ServerExtensions::proxy)));
}

http::Handler Server::handlerChain() {
  http::Handler routes = mux_.handler();
  http::Handler routed = [this, routes](http::ResponseWriter& w, http::Request& r) {
    if (ext_.domainRouter) {
      // Built per request only when the router exists; cheap (a closure).
      ext_.domainRouter(routes)(w, r);
      return;
    }
    routes(w, r);
  };
  return adminEntry(securityHeaders(routed));
}

http::Handler Server::remoteDispatch(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    if (ext_.remoteDispatch && ext_.remoteDispatch(w, r)) return;
    inner(w, r);
  };
}

http::Handler Server::requireAuth(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    if (!store_ || !store_->HasPassword()) {
      jsonError(w, "尚未初始化管理密码", 403);
      return;
    }
    if (validSessionToken(r).empty()) {
      jsonError(w, "未授权", 401);
      return;
    }
    inner(w, r);
  };
}

std::string Server::adminContentSecurityPolicy() const {
  std::string cdn = opts_.cdnOrigin.empty() ? "" : " " + opts_.cdnOrigin;
  return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'" + cdn +
         "; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'" + cdn + "; font-src 'self'" + cdn +
         "; img-src 'self' data: blob: http: https:; media-src 'self' blob:; connect-src 'self' ws: wss:"
         "; frame-src http: https:; frame-ancestors 'self' https: http:";
}

http::Handler Server::securityHeaders(http::Handler inner) {
  std::string csp = adminContentSecurityPolicy();
  return [inner = std::move(inner), csp](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "same-origin");
    const std::string& p = r.url.path;
    if (hasPrefix(p, "/@admin")) {
      h.set("Content-Security-Policy", csp);
      h.set("X-Frame-Options", "SAMEORIGIN");
      h.set("Cache-Control", "no-store");
    } else if (hasPrefix(p, "/@auth")) {
      h.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors "
            "'self'");
      h.set("Cache-Control", "no-store");
    } else if (hasPrefix(p, "/@share") || hasPrefix(p, "/@web")) {
      h.set("X-Frame-Options", "SAMEORIGIN");
    }
    inner(w, r);
  };
}

http::Handler Server::adminEntry(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    std::string base = adminBasePath();
    if (base == kAdminPrefix) {
      inner(w, r);
      return;
    }
    const std::string& p = r.url.path;
    if (p == kAdminPrefix || hasPrefix(p, std::string(kAdminPrefix) + "/")) {
      plainNotFound(w);
      return;
    }
    if (p == base) {
      std::string target = base + "/";
      if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
      http::redirect(w, r, target, 308);
      return;
    }
    if (hasPrefix(p, base + "/")) {
      http::Request copy = r;
      copy.url.path = std::string(kAdminPrefix) + p.substr(base.size());
      copy.url.rawPath.clear();
      copy.requestURI = copy.url.requestURI();
      inner(w, copy);
      return;
    }
    inner(w, r);
  };
}

// ---------------------------------------------------------------------------
// Admin front-end

void Server::serveAdminFrontend(http::ResponseWriter& w, http::Request& r) {
  if (hasPrefix(r.url.path, "/@admin/wallpapers/") && ext_.remoteForwardIfLinked && ext_.remoteForwardIfLinked(w, r))
    return;
  if (!hasPrefix(r.url.path, "/@admin/")) {
    plainNotFound(w);
    return;
  }
  std::string rest = r.url.path.substr(8);
  if (rest.empty() || rest == "index.html") {
    serveAdminIndex(w, r);
    return;
  }
  if (!opts_.staticFiles) {
    plainNotFound(w);
    return;
  }
  http::Request copy = r;
  copy.url.path = "/" + rest;
  if (!r.url.rawPath.empty() && hasPrefix(r.url.rawPath, "/@admin/")) copy.url.rawPath = r.url.rawPath.substr(7);
  else copy.url.rawPath.clear();
  copy.requestURI = copy.url.requestURI();
  opts_.staticFiles(w, copy);
}

// ---------------------------------------------------------------------------
// Sessions and cookies

std::vector<std::string> Server::adminSessionCookieNames(const http::Request& r) const {
  std::vector<std::string> base;
  if (isSecureRequest(r))
    base = {"proxy_admin_session_https", "proxy_admin_session_v2", "proxy_admin_session_http", "proxy_admin_session"};
  else
    base = {"proxy_admin_session_http", "proxy_admin_session_v2", "proxy_admin_session"};
  if (cookieNamespace_.empty()) return base;
  std::vector<std::string> out;
  for (auto& n : base) out.push_back(cookieNamespace_ + n);
  for (auto& n : base) out.push_back(n);
  return out;
}

std::vector<std::string> Server::sessionTokenCandidates(const http::Request& r) const {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (v.empty()) return;
    for (auto& o : out)
      if (o == v) return;
    out.push_back(std::move(v));
  };
  auto cookies = r.cookies();
  for (auto& name : adminSessionCookieNames(r)) {
    for (auto& c : cookies) {
      if (c.name == name) {
        add(trimSpace(c.value));
        break;
      }
    }
  }
  add(bearerToken(r.header.get("Authorization")));
  return out;
}

std::string Server::validSessionToken(const http::Request& r) {
  for (auto& t : sessionTokenCandidates(r))
    if (sessions_->Valid(t)) return t;
  return {};
}

void Server::setAdminSession(http::ResponseWriter& w, const http::Request& r, const std::string& token) {
  bool secure = isSecureRequest(r);
  http::Cookie c;
  c.name = cookieNamespace_ + (secure ? "proxy_admin_session_https" : "proxy_admin_session_http");
  c.value = token;
  c.path = "/";
  c.maxAge = 604800;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
}

void Server::clearAdminSession(http::ResponseWriter& w, const http::Request& r) {
  bool secure = isSecureRequest(r);
  expireCookie(w, cookieNamespace_ + "proxy_admin_session_https", true, http::SameSite::Strict);
  expireCookie(w, cookieNamespace_ + "proxy_admin_session_http", false, http::SameSite::Strict);
  expireCookie(w, cookieNamespace_ + "proxy_admin_session_v2", secure, http::SameSite::Strict);
  expireCookie(w, cookieNamespace_ + "proxy_admin_session", secure, http::SameSite::Strict);
}

std::string Server::proxyAuthCookieName(const Backend& b) const {
  std::string name = trimSpace(b.AuthTokenCookie);
  if (name.empty()) name = "proxy_auth_" + b.ID;
  if (!cookieNamespace_.empty() && !name.empty()) return cookieNamespace_ + name;
  return name;
}

// ---------------------------------------------------------------------------
// Session, setup, login, logout, password

void Server::handleSession(http::ResponseWriter& w, http::Request& r) {
  bool needSetup = !store_ || !store_->HasPassword();
  bool loggedIn = !validSessionToken(r).empty();
  Json data = Json::object();
  data["desktop"] = true;
  data["fnos_supported"] = fnosSupported_;
  data["instance_id"] = identity_->ID();
  data["logged_in"] = loggedIn;
  data["need_setup"] = needSetup;
  data["product"] = "vorna";
  data["protocol"] = 1;
  data["remote"] = ext_.remoteTargetFor ? ext_.remoteTargetFor(w, r) : Json(nullptr);
  jsonOK(w, data);
}

void Server::apiSetup(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, "方法不允许", 405);
  if (store_->HasPassword()) return jsonError(w, "已初始化，请直接登录", 409);
  std::string ip = clientIP(r);
  if (!loginRate_->Allow("setup:" + ip)) return jsonError(w, "请求过于频繁，请稍后再试", 429);
  auto body = decodeLenientObject(r);
  std::string password;
  if (!body || !readString(*body, "password", password)) return jsonError(w, "请求格式错误", 400);
  if (auto st = ValidatePasswordStrength(password); !st) return jsonError(w, st.error().message(), 400);
  // Only the first of two concurrent setups may publish the password file.
  if (auto st = store_->SetPasswordIfAbsent(password); !st) {
    if (store_->HasPassword()) return jsonError(w, "已初始化，请直接登录", 409);
    return jsonError(w, "初始化失败", 500);
  }
  auto token = sessions_->CreateKind(kSessionKindWeb);
  if (!token) return jsonError(w, "会话创建失败", 500);
  setAdminSession(w, r, *token);
  log::printf("[auth] 初始化完成并自动登录 ip={}", ip);
  jsonOK(w);
}

void Server::apiLogin(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, "方法不允许", 405);
  if (!store_->HasPassword()) return jsonError(w, "尚未初始化管理密码", 403);
  std::string ip = clientIP(r);
  if (!loginRate_->Allow("login:" + ip)) return jsonError(w, "请求过于频繁，请稍后再试", 429);
  if (auto lock = guard_->Locked(ip); lock.locked) return jsonError(w, lock.message(), 429);
  auto body = decodeLenientObject(r);
  std::string password;
  if (!body || !readString(*body, "password", password)) return jsonError(w, "请求格式错误", 400);
  if (!store_->VerifyPassword(password)) {
    guard_->Fail(ip);
    return jsonError(w, "密码错误", 401);
  }
  guard_->Success(ip);
  auto token = sessions_->CreateKind(kSessionKindWeb);
  if (!token) return jsonError(w, "会话创建失败", 500);
  setAdminSession(w, r, *token);
  log::printf("[auth] 登录成功 ip={}", ip);
  jsonOK(w);
}

void Server::apiLogout(http::ResponseWriter& w, http::Request& r) {
  for (auto& t : sessionTokenCandidates(r)) sessions_->Delete(t);
  clearAdminSession(w, r);
  jsonOK(w);
}

void Server::apiSetPassword(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeLenientObject(r);
  std::string oldPassword, password;
  if (!body || !readString(*body, "old_password", oldPassword) || !readString(*body, "password", password))
    return jsonError(w, "请求格式错误", 400);
  if (!store_->VerifyPassword(oldPassword)) return jsonError(w, "原密码错误，请重新输入", 400);
  if (auto st = ValidatePasswordStrength(password); !st) return jsonError(w, st.error().message(), 400);
  if (auto st = store_->SetPassword(password); !st) return jsonError(w, "密码保存失败", 500);
  // A new password ends every other session, so a leaked session or link
  // token stops working; the caller's own session stays.
  sessions_->DeleteAllExcept(validSessionToken(r));
  if (ext_.onPasswordChanged) ext_.onPasswordChanged();
  jsonOK(w);
}

// ---------------------------------------------------------------------------
// Admin path and settings

void Server::apiGetAdminPath(http::ResponseWriter& w, http::Request&) {
  std::string base = adminBasePath();
  Json data = Json::object();
  data["admin_base_path"] = base;
  data["redirect_url"] = base + "/";
  jsonOK(w, data);
}

void Server::apiSetAdminPath(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readAll(2048);
  if (!body) return jsonError(w, "请求格式错误", 400);
  auto j = parseStrictObject(*body);
  std::string path;
  if (!j || !rejectUnknownMembers(*j, {"admin_base_path"}) || !readString(*j, "admin_base_path", path))
    return jsonError(w, "请求格式错误", 400);
  auto norm = NormalizeAdminBasePath(path);
  if (!norm) return jsonError(w, norm.error().message(), 400);
  if (auto st = store_->SetAdminBasePath(*norm); !st) return jsonError(w, "保存后台访问路径失败", 500);
  Json data = Json::object();
  data["admin_base_path"] = *norm;
  data["redirect_url"] = *norm + "/";
  jsonOK(w, data);
}

void Server::apiGetSettings(http::ResponseWriter& w, http::Request&) {
  Json data = Json::object();
  data["settings"] = settingsToJson(store_->GetSettingsConfig());
  jsonOK(w, data);
}

void Server::apiSetSettings(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readAll(size_t(64) << 20);
  std::optional<Json> j;
  if (body) {
    if (auto parsed = parseFirstJSON(*body); parsed && parsed->is_object()) j = *parsed;
  }
  const Json* s = j ? findMember(*j, "settings") : nullptr;
  SettingsConfig cfg{};
  cfg.Version = 0;
  cfg.DesktopIconOpenMode.clear();
  cfg.AppIconSet.clear();
  cfg.GuideManagementPage = false;
  cfg.WindowOpacityActive = 0;
  cfg.WindowOpacityInactive = 0;
  if (!j || (s && !s->is_null() && !s->is_object())) return jsonError(w, "invalid request body", 400);
  if (s && s->is_object()) {
    if (auto st = settingsFromJson(*s, cfg); !st) return jsonError(w, "invalid request body", 400);
  }
  if (auto st = store_->SetSettingsConfig(cfg); !st) {
    if (st.error().is(kErrInvalidSettingsConfig)) return jsonError(w, st.error().message(), 400);
    return jsonError(w, st.error().message(), 500);
  }
  Json data = Json::object();
  data["settings"] = settingsToJson(store_->GetSettingsConfig());
  jsonOK(w, data);
}

void Server::apiClearBrowserState(http::ResponseWriter& w, http::Request& r) {
  if (r.header.get("Sec-Fetch-Site") == "cross-site") return jsonError(w, "拒绝跨站请求", 403);
  const std::string& ns = cookieNamespace_;
  w.header().set("Clear-Site-Data", ns.empty() ? "\"cache\", \"cookies\", \"storage\"" : "\"cache\", \"storage\"");
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string& n) {
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  };
  add(ns + "proxy_backend");
  for (auto base : {"proxy_admin_session_https", "proxy_admin_session_http", "proxy_admin_session_v2",
                    "proxy_admin_session"})
    add(ns + base);
  for (const auto& b : store_->ListBackends()) {
    add(proxyAuthCookieName(b));
    if (b.BasicAuth) add(ns + "proxy_basic_" + b.ID);
    if (ns.empty()) {
      for (const auto& c : b.AuthCookies) {
        std::string name = trimSpace(c);
        if (name.empty()) continue;
        add(name);
        if (b.CookieNamespace) add("po_" + b.ID + "__" + name);
      }
    }
  }
  bool secure = isSecureRequest(r);
  for (auto& n : names) expireCookie(w, n, secure, http::SameSite::Lax);
  jsonOK(w);
}

// ---------------------------------------------------------------------------
// Admin API dispatcher

void Server::handleAdminAPI(http::ResponseWriter& w, http::Request& r) {
  std::string api = r.url.path;
  if (hasPrefix(api, "/@admin/api")) api = api.substr(11);
  const std::string& m = r.method;
  auto family = [&](std::string_view name) {
    return api == name || hasPrefix(api, std::string(name) + "/");
  };
  // Families of subsystems not in this build answer like unknown paths.
  if (family("/vra-apps") || family("/casaos")) return jsonError(w, "接口不存在", 404);
  if (hasPrefix(api, "/fnos-apps") && !fnosSupported_) return plainNotFound(w);
  if (m == "POST" && api == "/logout") return apiLogout(w, r);
  if (ext_.backendsAPI && ext_.backendsAPI(api, w, r)) return;
  if (m == "POST" && api == "/password") return apiSetPassword(w, r);
  if (m == "GET" && api == "/admin-path") return apiGetAdminPath(w, r);
  if (m == "POST" && api == "/admin-path") return apiSetAdminPath(w, r);
  if (m == "GET" && api == "/settings") return apiGetSettings(w, r);
  if (m == "POST" && api == "/settings") return apiSetSettings(w, r);
  if (m == "GET" && api == "/icon/diagnostics") return apiIconDiagnostics(w, r);
  if (m == "GET" && api == "/files/users") {
    Json data = Json::object();
    data["platform"] = "linux";
    data["users"] = Json::array();
    return jsonOK(w, data);
  }
  // The task center declines every path until it exists.
  if (family("/tasks")) return plainNotFound(w);
  jsonError(w, "接口不存在", 404);
}

// ---------------------------------------------------------------------------
// Icons

icons::IconResolver& Server::iconService() {
  std::call_once(iconsOnce_, [this] {
    icons::IconResolverOptions o;
    o.normalizeHost = [](std::string_view host) { return normalizeRequestHost(host); };
    icons_ = std::make_unique<icons::IconResolver>(store_ ? store_->Dir() : std::string(), std::move(o));
  });
  return *icons_;
}

void Server::apiIconDiagnostics(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonError(w, "method not allowed", 405);
  jsonOK(w, iconService().diagnosticsJSON());
}

// ---------------------------------------------------------------------------

// index.html as embedded, or, with a CDN origin set, pointed at that origin:
// every vendor address the manifest lists becomes the CDN address with its
// subresource-integrity digest, and the page's meta element names the origin.
std::optional<std::string> Server::loadIndexTemplate() const {
  if (!opts_.readStatic) return std::nullopt;
  auto page = opts_.readStatic("index.html");
  if (!page || opts_.cdnOrigin.empty()) return page;
  std::string html = *page;
  std::string origin = htmlEscape(opts_.cdnOrigin);
  if (auto manifest = opts_.readStatic("vendor/manifest.json")) {
    auto j = parseJSON(*manifest);
    if (j && j->is_object() && (*j)["files"].is_object()) {
      for (auto it = (*j)["files"].begin(); it != (*j)["files"].end(); ++it) {
        if (!it.value().is_string()) continue;
        for (const char* attr : {"src", "href"}) {
          std::string from = std::string(attr) + "=\"vendor/" + it.key() + "\"";
          std::string to = std::string(attr) + "=\"" + origin + "/" + it.key() + "\" integrity=\"" +
                           it.value().get<std::string>() + "\" crossorigin=\"anonymous\"";
          html = replaceAll(html, from, to);
        }
      }
    }
  }
  std::string meta = "<meta name=\"vorna-cdn-origin\" content=\"\">";
  if (auto pos = html.find(meta); pos != std::string::npos)
    html.replace(pos, meta.size(), "<meta name=\"vorna-cdn-origin\" content=\"" + origin + "\">");
  return html;
}

void Server::serveAdminIndex(http::ResponseWriter& w, http::Request&) {
  std::call_once(indexOnce_, [this] { indexTemplate_ = loadIndexTemplate(); });
  const std::optional<std::string>& page = indexTemplate_;
  if (!page) {
    http::error(w, "index not found", 404);
    return;
  }
  std::string html = replaceAll(*page, "{{VERSION}}", kProgramVersion);
  html = replaceAll(html, "{{ADMIN_BASE_JSON}}", dumpHTMLSafe(Json(adminBasePath())));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(html);
}

}  // namespace vorna::core
