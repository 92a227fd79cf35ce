/*
 * Builds the whole HTTP handler chain for the host and serves core's own admin endpoints. Each
 * registered route is wrapped once with a body cap and its access check (remote dispatch, session
 * check) and mounted on a mux. Domain routing, a cross-site check for state-changing admin API
 * calls, security headers and the movable admin base path are then layered around the mux,
 * outermost last. The admin index page is built once from a template with optional CDN rewrites
 * and filled per request. Handlers share the Host's store, sessions, rate limiter and lockout
 * guard.
 */
#include "core/server.h"

#include <map>
#include <set>

#include "base/html.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/admin_path.h"
#include "core/password.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "core/request_info.h"
#include "core/settings.h"
#include "core/store.h"

namespace vorna::core {
namespace {

// Answer for a body that fails to decode or lacks a required string member; apiSetSettings uses
// its own text instead.
constexpr std::string_view kBadRequest = "请求格式错误";
// Bodies of the session-only settings and password calls are small records.
constexpr size_t kSmallBodyLimit = 1 << 20;
// The admin-path body holds one short member, so this cap is far below the other handlers' limits.
constexpr size_t kAdminPathBodyLimit = 2048;

// Only these exact strings count as read-only; every other method, in any case, goes through
// crossSiteGuard's origin check.
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// A page of the admin's own origin, or no browser at all (no Origin and no
// Sec-Fetch-Site: a script or another instance, which CSRF cannot drive).
bool fromOwnOrigin(const http::Request& r) {
  // Sec-Fetch-Site is taken as empty when absent, so the test below can tell a request with no
  // fetch metadata at all.
  const std::string& site = r.header.get("Sec-Fetch-Site");
  bool hasOrigin = r.header.has("Origin");
  // Neither header means no browser sent it, so it is let through.
  if (site.empty() && !hasOrigin) return true;
  // "none" is a navigation the user started, such as a typed address.
  if (site == "same-origin" || site == "none") return true;
  return hasOrigin && equalFold(r.header.get("Origin"), requestOrigin(r));
}

}  // namespace

// Routes go into the host's tables here, before handlerChain reads them to build the mux.
Server::Server(Host& host) : host_(host) { registerRoutes(); }

// ---------------------------------------------------------------------------
// Route table and handler chain

void Server::registerRoutes() {
  // Wraps a member handler as a plain route handler; it captures this, so the Server must outlive
  // the chain.
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  // Same for admin API rows, which drop the APICall they are given.
  auto row = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) -> APIHandler {
    return [this, fn](http::ResponseWriter& w, http::Request& r, const APICall&) { (this->*fn)(w, r); };
  };
  // These open routes need no session but still get the sessionless body cap and, for non-safe
  // methods, the cross-site check.
  const RouteOptions open{RouteAccess::kOpen};
  host_.route("/@admin/api/session", bind(&Server::handleSession), open);
  host_.route("/@admin/api/login", bind(&Server::apiLogin), open);
  host_.route("/@admin/api/setup", bind(&Server::apiSetup), open);
  host_.route("/@admin/api/cache/clear", bind(&Server::apiClearBrowserState), open);
  // Every other /@admin/api/ path passes remote dispatch and the session check before the API
  // table sees it; the four open paths above are separate routes and skip this check.
  host_.route("/@admin/api/",
              [this](http::ResponseWriter& w, http::Request& r) { host_.api().serve(w, r, kAdminAPIRoot); },
              RouteOptions{RouteAccess::kAdmin});
  // Open, with its body left uncapped by guard.
  host_.route("/@admin/", bind(&Server::serveAdminFrontend), RouteOptions{RouteAccess::kOpen, true});

  // Rows are reached only through the /@admin/api/ route above, so each sits behind the session
  // check.
  AdminAPI& api = host_.api();
  // Each row is one method and one path; another method on the same path gets the dispatcher's
  // 404.
  api.exact("POST", "/logout", row(&Server::apiLogout));
  api.exact("POST", "/password", row(&Server::apiSetPassword));
  api.exact("GET", "/admin-path", row(&Server::apiGetAdminPath));
  api.exact("POST", "/admin-path", row(&Server::apiSetAdminPath));
  api.exact("GET", "/settings", row(&Server::apiGetSettings));
  api.exact("POST", "/settings", row(&Server::apiSetSettings));
}

http::Handler Server::guard(const std::string& pattern, http::Handler h, const RouteOptions& opts) {
  (void)pattern;
  // Admin routes are not capped here, since their handlers pass their own limits to readJSONBody;
  // open and remote routes get kSessionlessBodyLimit unless they ask for an unbounded body.
  if (opts.access != RouteAccess::kAdmin && !opts.unboundedBody) h = capRequestBody(kSessionlessBodyLimit, std::move(h));
  switch (opts.access) {
    case RouteAccess::kOpen:
      return h;
    case RouteAccess::kRemote:
      return host_.remoteDispatch(std::move(h));
    case RouteAccess::kAdmin:
      // remoteDispatch is outermost, so a linked request can be forwarded before any session check
      // runs here.
      return host_.remoteDispatch(host_.requireAuth(std::move(h)));
    case RouteAccess::kRemoteIfLinked:
      return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        // With no forward hook, or when it declines, the local handler answers.
        if (host_.remoteForward_ && host_.remoteForward_(w, r)) return;
        h(w, r);
      };
  }
  // Reached only for an access value outside the cases above.
  return h;
}

http::Handler Server::handlerChain() {
  // The mux is filled once; later calls reuse it, so routes added after the first call are never
  // mounted.
  std::call_once(muxOnce_, [this] {
    for (const auto& route : host_.routes_) {
      http::Handler h = guard(route.pattern, route.h, route.opts);
      // Routes marked nonBlocking get the extra wrapper; it is applied after guard, so it wraps
      // the access checks too.
      mux_.handle(route.pattern, route.opts.nonBlocking ? http::nonBlocking(std::move(h)) : std::move(h));
    }
  });
  http::Handler routed = mux_.handler();
  // The domain router is optional and, when set, sees requests before the route table.
  if (host_.domainRouter_) routed = host_.domainRouter_(std::move(routed));
  // adminEntry is outermost, so a custom base path is already rewritten to /@admin when the header
  // and cross-site checks read the path.
  return adminEntry(securityHeaders(crossSiteGuard(std::move(routed))));
}

// Serves the front-end the same way as the /@admin/ route, for callers outside the route table.
http::Handler Server::adminFrontend() { return [this](http::ResponseWriter& w, http::Request& r) { serveAdminFrontend(w, r); }; }

http::Handler Server::crossSiteGuard(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // Applies to open calls such as login and setup as well, and answers 403 before the inner
    // handler runs.
    if (!safeMethod(r.method) && hasPrefix(r.url.path, "/@admin/api/") && !fromOwnOrigin(r))
      return jsonError(w, "拒绝跨站请求", 403);
    inner(w, r);
  };
}

std::string Server::adminContentSecurityPolicy() const {
  const std::string& origin = host_.options().cdnOrigin;
  // An empty CDN origin adds nothing; otherwise the origin, with a leading space, is allowed for
  // scripts, styles and fonts.
  std::string cdn = origin.empty() ? "" : " " + origin;
  return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'" + cdn +
         "; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'" + cdn + "; font-src 'self'" + cdn +
         "; img-src 'self' data: blob: http: https:; media-src 'self' blob:; connect-src 'self' ws: wss:"
         "; frame-src http: https:; frame-ancestors 'self' https: http:";
}

http::Handler Server::securityHeaders(http::Handler inner) {
  // The policy is computed once when the chain is built, so a later CDN change needs a new chain.
  std::string csp = adminContentSecurityPolicy();
  return [inner = std::move(inner), csp](http::ResponseWriter& w, http::Request& r) {
    // Headers are set before the inner handler runs, so a handler can still replace them.
    auto& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "same-origin");
    const std::string& p = r.url.path;
    // A plain string prefix, so any path starting with these characters gets the admin headers.
    if (hasPrefix(p, "/@admin")) {
      h.set("Content-Security-Policy", csp);
      h.set("X-Frame-Options", "SAMEORIGIN");
      h.set("Cache-Control", "no-store");
    } else if (hasPrefix(p, "/@auth")) {
      // Auth pages get a policy that allows no scripts at all and forms only to this origin.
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
    // The base is read on every request, so a newly saved admin path takes effect without
    // rebuilding the chain.
    std::string base = host_.adminBasePath();
    if (base == kAdminPrefix) {
      inner(w, r);
      return;
    }
    const std::string& p = r.url.path;
    // Once the base has moved, the default prefix answers a plain 404, both bare and with anything
    // under it.
    if (p == kAdminPrefix || hasPrefix(p, std::string(kAdminPrefix) + "/")) {
      plainNotFound(w);
      return;
    }
    // The bare base is redirected to its slash form, keeping the query: "/console?x=1" goes to
    // "/console/?x=1"; 308 keeps the method and body.
    if (p == base) {
      std::string target = base + "/";
      if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
      http::redirect(w, r, target, 308);
      return;
    }
    if (hasPrefix(p, base + "/")) {
      // A copy is rewritten so the caller's request stays as it came: "/console/api/login" becomes
      // "/@admin/api/login"; rawPath is cleared so requestURI is rebuilt from the new path.
      http::Request copy = r;
      copy.url.path = std::string(kAdminPrefix) + p.substr(base.size());
      copy.url.rawPath.clear();
      copy.requestURI = copy.url.requestURI();
      inner(w, copy);
      return;
    }
    // Paths outside both prefixes, such as public routes, pass unchanged.
    inner(w, r);
  };
}

// ---------------------------------------------------------------------------
// Admin front-end

void Server::serveAdminFrontend(http::ResponseWriter& w, http::Request& r) {
  if (!hasPrefix(r.url.path, "/@admin/")) {
    plainNotFound(w);
    return;
  }
  // Drops the 8 characters of "/@admin/": "/@admin/assets/a.js" leaves "assets/a.js".
  std::string rest = r.url.path.substr(8);
  // Both "/@admin/" and "/@admin/index.html" get the filled template rather than the raw static
  // file.
  if (rest.empty() || rest == "index.html") {
    serveAdminIndex(w, r);
    return;
  }
  const auto& files = host_.options().staticFiles;
  if (!files) {
    plainNotFound(w);
    return;
  }
  http::Request copy = r;
  copy.url.path = "/" + rest;
  // substr(7) drops "/@admin" but keeps its slash, so the escaped form stays in step with the new
  // path; otherwise it is cleared.
  if (!r.url.rawPath.empty() && hasPrefix(r.url.rawPath, "/@admin/")) copy.url.rawPath = r.url.rawPath.substr(7);
  else copy.url.rawPath.clear();
  copy.requestURI = copy.url.requestURI();
  files(w, copy);
}

// index.html as embedded, or, with a CDN origin set, pointed at that origin:
// every vendor address the manifest lists becomes the CDN address with its
// subresource-integrity digest, and the page's meta element names the origin.
std::optional<std::string> Server::loadIndexTemplate() const {
  const auto& read = host_.options().readStatic;
  const std::string& cdnOrigin = host_.options().cdnOrigin;
  // With no reader the result is nullopt, and serveAdminIndex answers 404.
  if (!read) return std::nullopt;
  auto page = read("index.html");
  // Without a CDN origin the embedded page is served unchanged.
  if (!page || cdnOrigin.empty()) return page;
  std::string html = *page;
  // Escaped once because it is written into attribute values below.
  std::string origin = htmlEscape(cdnOrigin);
  // With no manifest, or one without an object "files" member, vendor addresses stay local but the
  // meta element below still names the origin.
  if (auto manifest = read("vendor/manifest.json")) {
    auto j = parseJSON(*manifest);
    if (j && j->is_object() && (*j)["files"].is_object()) {
      for (auto it = (*j)["files"].begin(); it != (*j)["files"].end(); ++it) {
        if (!it.value().is_string()) continue;
        for (const char* attr : {"src", "href"}) {
          // Only the exact double-quoted forms are rewritten: for key "a.js" with digest D,
          // src="vendor/a.js" becomes the origin plus "/a.js" with integrity="D" and
          // crossorigin="anonymous".
          std::string from = std::string(attr) + "=\"vendor/" + it.key() + "\"";
          std::string to = std::string(attr) + "=\"" + origin + "/" + it.key() + "\" integrity=\"" +
                           it.value().get<std::string>() + "\" crossorigin=\"anonymous\"";
          html = replaceAll(html, from, to);
        }
      }
    }
  }
  // Only the first copy of this exact empty element is filled.
  std::string meta = "<meta name=\"vorna-cdn-origin\" content=\"\">";
  if (auto pos = html.find(meta); pos != std::string::npos)
    html.replace(pos, meta.size(), "<meta name=\"vorna-cdn-origin\" content=\"" + origin + "\">");
  return html;
}

void Server::serveAdminIndex(http::ResponseWriter& w, http::Request&) {
  // The load runs once even when it fails, so a missing page keeps answering 404 until the Server
  // is rebuilt.
  std::call_once(indexOnce_, [this] { indexTemplate_ = loadIndexTemplate(); });
  const std::optional<std::string>& page = indexTemplate_;
  if (!page) {
    http::error(w, "index not found", 404);
    return;
  }
  // The placeholders are filled per request, so the admin base in the page always follows the
  // saved path.
  std::string html = replaceAll(*page, "{{VERSION}}", kProgramVersion);
  html = replaceAll(html, "{{ADMIN_BASE_JSON}}", dumpHTMLSafe(Json(host_.adminBasePath())));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(html);
}

// ---------------------------------------------------------------------------
// Session, setup, login, logout, password

void Server::handleSession(http::ResponseWriter& w, http::Request& r) {
  // Members in name order, the subsystems' capability flags among them.
  std::map<std::string, Json> members = host_.capabilities_;
  members["instance_id"] = host_.identity().ID();
  // validSessionToken gives an empty string when the request carries no valid session.
  members["logged_in"] = !host_.validSessionToken(r).empty();
  members["need_setup"] = !host_.store().HasPassword();
  members["product"] = "vorna";
  members["protocol"] = 1;
  // null when no remote target hook is set.
  members["remote"] = host_.remoteTarget_ ? host_.remoteTarget_(r) : Json(nullptr);
  Json data = Json::object();
  for (auto& [name, value] : members) data[name] = std::move(value);
  jsonOK(w, data);
}

void Server::apiSetup(http::ResponseWriter& w, http::Request& r) {
  Store& store = host_.store();
  // Order of checks: method, already set, rate limit, body and fields, setup code, strength, then
  // the save.
  if (r.method != "POST") return jsonError(w, "方法不允许", 405);
  if (store.HasPassword()) return jsonError(w, "已初始化，请直接登录", 409);
  std::string ip = clientIP(r);
  // Setup has its own rate-limit key, apart from login's, for the same address.
  if (!host_.loginRate().Allow("setup:" + ip)) return jsonError(w, "请求过于频繁，请稍后再试", 429);
  auto body = readJSONBody(r, {.limit = kSessionlessBodyLimit});
  std::string password, code;
  if (!body) return replyBodyError(w, body.error(), kBadRequest);
  if (!readString(*body, "password", password) || !readString(*body, "setup_code", code))
    return jsonError(w, kBadRequest, 400);
  // Another machine may set the first password only with the code that
  // start-up printed with the admin address.
  if (!isLoopbackClient(r)) {
    std::string want = host_.setupCode();
    // An empty code, never set or already spent, refuses all remote setups; the trimmed code is
    // compared in constant time.
    if (want.empty() || !constantTimeEqual(trimSpace(code), want)) {
      log::printf("[auth] 拒绝初始化：缺少或错误的初始化码 ip={}", ip);
      return jsonError(w, "请使用启动日志中带初始化码的管理地址完成初始化", 403);
    }
  }
  if (auto st = ValidatePasswordStrength(password); !st) return jsonError(w, st.error().message(), 400);
  // Only the first of two concurrent setups may publish the password file.
  if (auto st = store.SetPasswordIfAbsent(password); !st) {
    // A failed conditional save with a password now present means another setup won, which answers
    // 409 rather than 500.
    if (store.HasPassword()) return jsonError(w, "已初始化，请直接登录", 409);
    return jsonError(w, "初始化失败", 500);
  }
  // The code is cleared after success so it cannot set a password again.
  host_.setSetupCode({});
  // The new admin is logged in right away with a web session cookie.
  auto token = host_.sessions().CreateKind(kSessionKindWeb);
  if (!token) return jsonError(w, "会话创建失败", 500);
  host_.setAdminSession(w, r, *token);
  log::printf("[auth] 初始化完成并自动登录 ip={}", ip);
  jsonOK(w);
}

void Server::apiLogin(http::ResponseWriter& w, http::Request& r) {
  Store& store = host_.store();
  if (r.method != "POST") return jsonError(w, "方法不允许", 405);
  if (!store.HasPassword()) return jsonError(w, "尚未初始化管理密码", 403);
  std::string ip = clientIP(r);
  if (!host_.loginRate().Allow("login:" + ip)) return jsonError(w, "请求过于频繁，请稍后再试", 429);
  // The lockout check comes before the body is read, so a locked address never reaches password
  // verification.
  if (auto lock = host_.guard().Locked(ip); lock.locked) return jsonError(w, lock.message(), 429);
  auto body = readJSONBody(r, {.limit = kSessionlessBodyLimit});
  std::string password;
  if (!body) return replyBodyError(w, body.error(), kBadRequest);
  if (!readString(*body, "password", password)) return jsonError(w, kBadRequest, 400);
  if (!store.VerifyPassword(password)) {
    // Only a wrong password counts against the address; malformed bodies do not.
    host_.guard().Fail(ip);
    return jsonError(w, "密码错误", 401);
  }
  host_.guard().Success(ip);
  auto token = host_.sessions().CreateKind(kSessionKindWeb);
  if (!token) return jsonError(w, "会话创建失败", 500);
  host_.setAdminSession(w, r, *token);
  log::printf("[auth] 登录成功 ip={}", ip);
  jsonOK(w);
}

void Server::apiLogout(http::ResponseWriter& w, http::Request& r) {
  // This row is reached only through the session-checked API route.
  host_.endAdminSession(w, r);
  jsonOK(w);
}

void Server::apiSetPassword(http::ResponseWriter& w, http::Request& r) {
  Store& store = host_.store();
  auto body = readJSONBody(r, {.limit = kSmallBodyLimit});
  if (!body) return replyBodyError(w, body.error(), kBadRequest);
  std::string oldPassword, password;
  if (!readString(*body, "old_password", oldPassword) || !readString(*body, "password", password))
    return jsonError(w, kBadRequest, 400);
  // The old password is required even with a valid session.
  if (!store.VerifyPassword(oldPassword)) return jsonError(w, "原密码错误，请重新输入", 400);
  if (auto st = ValidatePasswordStrength(password); !st) return jsonError(w, st.error().message(), 400);
  if (auto st = store.SetPassword(password); !st) return jsonError(w, "密码保存失败", 500);
  // A new password ends every other session, so a leaked session or link
  // token stops working; the caller's own session stays.
  host_.sessions().DeleteAllExcept(host_.validSessionToken(r));
  // Hooks run after the sessions are cleared.
  for (auto& fn : host_.passwordChanged_) fn();
  jsonOK(w);
}

// ---------------------------------------------------------------------------
// Admin path and settings

void Server::apiGetAdminPath(http::ResponseWriter& w, http::Request&) {
  std::string base = host_.adminBasePath();
  Json data = Json::object();
  data["admin_base_path"] = base;
  // The client follows redirect_url, e.g. "/@admin/" for the default base.
  data["redirect_url"] = base + "/";
  jsonOK(w, data);
}

void Server::apiSetAdminPath(http::ResponseWriter& w, http::Request& r) {
  // Strict decoding, with admin_base_path as the only known member.
  auto j = readJSONBody(r, {.limit = kAdminPathBodyLimit, .strict = true, .known = {"admin_base_path"}});
  if (!j) return replyBodyError(w, j.error(), kBadRequest);
  std::string path;
  if (!readString(*j, "admin_base_path", path)) return jsonError(w, kBadRequest, 400);
  auto norm = NormalizeAdminBasePath(path);
  if (!norm) return jsonError(w, norm.error().message(), 400);
  // Once saved, adminEntry sends the old base to 404 on the next request, so the client must
  // follow redirect_url.
  if (auto st = host_.store().SetAdminBasePath(*norm); !st) return jsonError(w, "保存后台访问路径失败", 500);
  Json data = Json::object();
  data["admin_base_path"] = *norm;
  data["redirect_url"] = *norm + "/";
  jsonOK(w, data);
}

void Server::apiGetSettings(http::ResponseWriter& w, http::Request&) {
  Json data = Json::object();
  // Dereferenced without a check, so the store must always hold a settings record.
  data["settings"] = settingsToJson(*host_.store().settings());
  jsonOK(w, data);
}

void Server::apiSetSettings(http::ResponseWriter& w, http::Request& r) {
  auto j = readJSONBody(r, {.limit = kSmallBodyLimit});
  if (!j) return replyBodyError(w, j.error(), "invalid request body");
  const Json* s = findMember(*j, "settings");
  // A present settings member must be an object or null; any other type answers 400.
  if (s && !s->is_null() && !s->is_object()) return jsonError(w, "invalid request body", 400);
  // Members left out are their zero values, as a decoded record's would be.
  SettingsConfig cfg{};
  if (s && s->is_object()) {
    if (auto st = settingsFromJson(*s, cfg); !st) return jsonError(w, "invalid request body", 400);
  }
  if (auto st = host_.store().SetSettingsConfig(cfg); !st) {
    // A rejected config is the caller's fault and answers 400; any other save error answers 500.
    if (st.error().is(kErrInvalidSettingsConfig)) return jsonError(w, st.error().message(), 400);
    return jsonError(w, st.error().message(), 500);
  }
  Json data = Json::object();
  // Answers with the stored record, read back after the save.
  data["settings"] = settingsToJson(*host_.store().settings());
  jsonOK(w, data);
}

void Server::apiClearBrowserState(http::ResponseWriter& w, http::Request& r) {
  // This open route also runs for safe methods, which crossSiteGuard lets through, so the
  // cross-site check is repeated here.
  if (r.header.get("Sec-Fetch-Site") == "cross-site") return jsonError(w, "拒绝跨站请求", 403);
  const std::string& ns = host_.cookieNamespace();
  // With a cookie namespace, "cookies" is left out so other instances' cookies on the same site
  // survive; only the named cookies below are expired.
  w.header().set("Clear-Site-Data", ns.empty() ? "\"cache\", \"cookies\", \"storage\"" : "\"cache\", \"storage\"");
  std::vector<std::string> candidates = host_.cookies().adminSessionAll();
  // Each hook may add more cookie names to the list.
  for (auto& fn : host_.clearBrowserState_) fn(r, candidates);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (auto& n : candidates)
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  // The expiring cookie gets the request's secure flag.
  bool secure = isSecureRequest(r);
  for (auto& n : names) expireCookie(w, n, secure, http::SameSite::Lax);
  jsonOK(w);
}

}  // namespace vorna::core
