/*
 * Serves the login pages under the auth prefix and turns a backend's Basic challenge into that
 * page. handleBasicAuth finds the backend in a config snapshot and shows the form on GET. On POST
 * it reads the form, rate-limits, checks the credentials with one probe of the backend, stores
 * them in the session store and sets the cookie, then redirects. Every return path passes through
 * safeBasicAuthNext before it is rendered or redirected to. Later requests read the session id
 * back through basicAuthRequestToken.
 */
#include "proxy/addons/basic_auth.h"

#include <fmt/format.h>

#include "base/html.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_info.h"
#include "core/status_page.h"
#include "core/store.h"
#include "http/cookie.h"
#include "http/handler.h"
#include "http/url.h"
#include "proxy/backends.h"
#include "proxy/paths.h"
#include "proxy/rewrite.h"

namespace vorna::proxy::addons {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPageTemplate = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>登录 @@name@@</title>
<link rel="icon" type="image/svg+xml" href="@@icon@@">
<style>
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #f0f2f5; color: #1f2329;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }
.card { width: 380px; max-width: 92vw; background: #fff; border-radius: 14px; padding: 28px 26px;
  box-shadow: 0 10px 30px rgba(15, 23, 42, .08); }
h1 { margin: 0 0 8px; font-size: 20px; font-weight: 600; word-break: break-word; }
.hint { margin: 0 0 18px; font-size: 13px; line-height: 1.6; color: #646a73; }
.error { margin: 0 0 14px; padding: 9px 12px; border-radius: 8px; background: #fdecec; color: #c62828; font-size: 13px; }
label { display: block; margin: 0 0 6px; font-size: 13px; color: #3b3f45; }
input[type=text], input[type=password] { width: 100%; height: 38px; margin: 0 0 14px; padding: 0 11px;
  border: 1px solid #d0d3d6; border-radius: 8px; font-size: 14px; background: #fff; color: inherit; }
input:focus { outline: none; border-color: #3370ff; box-shadow: 0 0 0 3px rgba(51, 112, 255, .15); }
button { width: 100%; height: 40px; margin-top: 4px; border: 0; border-radius: 8px; background: #3370ff; color: #fff;
  font-size: 15px; cursor: pointer; }
button:hover { background: #285ee6; }
@media (max-width: 420px) { .card { width: 92vw; padding: 24px 18px; } }
</style>
</head>
<body>
<main class="card">
<form method="post" action="@@action@@">
<h1>@@name@@</h1>
<p class="hint">请输入该服务的用户名和密码。凭证仅用于验证上游服务，浏览器只保存临时会话。</p>
@@error@@<input type="hidden" name="next" value="@@next@@">
<label for="username">用户名</label>
<input type="text" id="username" name="username" autocomplete="username" autofocus required>
<label for="password">密码</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
<button type="submit">登录</button>
</form>
</main>
</body>
</html>
)HTML";

bool isFormContent(const http::Request& r) {
  // Only the media type before any ";" counts, trimmed and lower-cased, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
  std::string ct = toLower(trimSpace(r.header.get("Content-Type").substr(0, r.header.get("Content-Type").find(';'))));
  return ct == "application/x-www-form-urlencoded";
}

// Setting and clearing both start from this, so the cookie name, the "/" path and the attributes
// always agree between them. Secure is set only for a secure request, so a plain-HTTP login still
// gets a cookie the browser keeps.
http::Cookie sessionCookie(const core::Host& s, const http::Request& r, const Backend& b) {
  http::Cookie c;
  c.name = basicAuthCookieName(s, b);
  c.path.assign(1, '/');
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  c.secure = core::isSecureRequest(r);
  return c;
}

}  // namespace

std::string renderBasicAuthLoginPage(const BasicAuthLoginPage& page) {
  std::string error;
  if (!page.Error.empty())
    error = "<div class=\"error\" role=\"alert\">" + htmlEscape(page.Error) + "</div>\n";
  // Every value is escaped before substitution. The error block is built from escaped text plus
  // fixed markup, so it goes in as it is.
  const std::pair<std::string_view, std::string> fields[] = {
      {"name", htmlEscape(page.Name)},
      {"icon", htmlEscape(core::safeImageURL(page.IconURL))},
      {"action", htmlEscape(core::safeURL(page.Action))},
      {"next", htmlEscape(page.Next)},
      {"error", error},
  };
  // One pass over the template, so a value can never be read as a marker.
  std::string out;
  std::string_view t = kPageTemplate;
  while (!t.empty()) {
    size_t at = t.find("@@");
    if (at == std::string_view::npos) break;
    size_t close = t.find("@@", at + 2);
    // An opening "@@" without a closing one ends the scan, and the rest is appended unchanged
    // after the loop.
    if (close == std::string_view::npos) break;
    std::string_view key = t.substr(at + 2, close - at - 2);
    out.append(t.substr(0, at));
    bool known = false;
    for (const auto& [name, value] : fields) {
      if (name == key) {
        out.append(value);
        known = true;
      }
    }
    // An unknown key is copied back with its markers, so the template text survives.
    if (!known) out.append(t.substr(at, close + 2 - at));
    // Scanning resumes after the closing marker. A substituted value is never scanned again, so a
    // Name of "@@next@@" stays literal text.
    t.remove_prefix(close + 2);
  }
  out.append(t);
  return out;
}

namespace {

std::string safeNextOnce(std::string_view raw) {
  std::string next = trimSpace(raw);
  if (next.size() < 1 || next[0] != '/') return "/";
  // "//host" is a protocol-relative address to another host.
  if (next.size() > 1 && next[1] == '/') return "/";
  // Browsers read "\" as "/" in web addresses ("/\\host" is "//host"), and
  // drop tabs and line breaks inside them ("/\t/host"): neither may stand in
  // a return path.
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  // Judged as the redirect sends it: with its dot segments removed.
  std::string query;
  // The query is split off so cleaning touches only the path. It is appended again unchanged at
  // the end.
  if (size_t q = next.find('?'); q != std::string::npos) {
    query = next.substr(q);
    next.resize(q);
  }
  bool trailing = hasSuffix(next, "/");
  next = cleanPath(next);
  // If cleaning removed a trailing slash it is put back, so "/dir/" stays "/dir/".
  if (trailing && !hasSuffix(next, "/")) next += "/";
  // The path is checked again in its cleaned form, since that form is what the redirect sends.
  if (hasPrefix(next, "//")) return "/";
  // The login pages themselves are refused as targets. "/@authx" still passes because only
  // "/@auth" exactly or "/@auth/…" match.
  if (next == "/@auth" || hasPrefix(next, "/@auth/")) return "/";
  return next + query;
}

}  // namespace

std::string safeBasicAuthNext(std::string_view raw) {
  // Cleaning can leave blanks at the end ("/.  /." is "/.  "), which the
  // browser drops: check again until nothing changes. Each round that
  // changes the text shortens it.
  std::string next = safeNextOnce(raw);
  // At most 16 rounds. A value still changing after that gives "/".
  for (int round = 0; round < 16; round++) {
    std::string again = safeNextOnce(next);
    if (again == next) return next;
    next = std::move(again);
  }
  return "/";
}

std::string basicAuthAction(std::string_view id) { return std::string(kBasicAuthPrefix) + http::pathEscape(id); }

std::string basicAuthCookieName(const core::Host& s, const Backend& b) {
  return s.cookies().basicLogin(b.ID);
}

Result<BasicAuthProbe> basicAuthProbeTarget(const Backend& b) {
  BasicAuthProbe p;
  // The probe never goes through a configured proxy.
  p.transport.proxy = nullptr;  // always direct
  std::string base;
  if (b.Type == "unix") {
    // The URL's host is the fixed name "unix". The connection itself goes to the socket path in
    // Address, with a 3 s connect limit.
    base = "http://unix";
    p.transport.unixSocket = b.Address;
    p.transport.connectTimeout = 3s;
  } else if (b.Type == "tcp") {
    std::string scheme = backendScheme(b);
    base = scheme + "://" + b.Address;
    // Certificate checks are skipped only for https together with SkipTLSVerify.
    p.transport.verifyTLS = !(scheme == "https" && b.SkipTLSVerify);
  } else {
    return fail(fmt::format("unknown backend type {}", quote(b.Type)));
  }
  // Trailing slashes of the base are trimmed so that joining it to the upstream path does not
  // double the slash.
  p.url = trimRight(base, "/") + backendUpstreamPath(b.BasePath, "/");
  auto u = http::URL::parse(p.url);
  // An address that parses to no host is rejected here, before any request is tried.
  if (!u || u->host.empty()) return fail(fmt::format("invalid probe address {}", quote(p.url)));
  return p;
}

bool validateBasicAuth(const Context& ctx, std::string_view user, std::string_view password,
                       const Backend& b) {
  auto target = basicAuthProbeTarget(b);
  if (!target) return false;
  http::ClientOptions co;
  co.timeout = kBasicAuthProbeTimeout;
  // Redirects are not followed, so a 302 is judged as the probe's own status and accepts.
  co.followRedirects = false;
  http::Client client(std::move(target->transport), co);
  http::ClientRequest req;
  req.method = "GET";
  req.url = target->url;
  req.headers.set("Authorization", basicAuthHeader(user, password));
  req.headers.set("User-Agent", std::string(kBasicAuthUserAgent));
  // Only the status counts; the body is left unread.
  auto resp = client.sendStreaming(ctx, req, [](http::ClientResponse&) -> Result<http::BodySink> {
    // The sink stops at the first body chunk, so the response body is never read through.
    return http::BodySink([](std::string_view) -> Status { return std::unexpected(http::stopReading()); });
  });
  if (!resp) return false;
  if (resp->status == 401 || resp->status == 403) return false;
  // For example 200, 302 or 404 accept, while 401, 403, 500 or 502 refuse.
  return resp->status < 500;
}

// An empty validate is replaced by validateBasicAuth, so validate_ is never empty.
BasicLogin::BasicLogin(std::shared_ptr<BasicAuthSessionStore> sessions, ValidateFn validate)
    : sessions_(std::move(sessions)), validate_(validate ? std::move(validate) : ValidateFn(validateBasicAuth)) {}

void BasicLogin::handleBasicAuth(core::Host& s, http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.url.path;
  if (!hasPrefix(rest, kBasicAuthPrefix)) {
    core::plainNotFound(w);
    return;
  }
  rest.remove_prefix(kBasicAuthPrefix.size());
  // "/@auth/nas/logout" leaves "nas/logout", which splits into ["nas", "logout"].
  const std::vector<std::string> segs = split(rest, "/");
  if (segs.empty() || segs[0].empty()) {
    core::plainNotFound(w);
    return;
  }
  // The snapshot is held for the whole request, so the reference b stays valid even if the config
  // is replaced meanwhile.
  const std::shared_ptr<const core::Config> snap = s.store().snapshot();
  const Backend* found = findBackend(*snap, segs[0]);
  // A disabled backend, or one without BasicAuth, gets the same 404 as an unknown id.
  if (!found || !found->Enabled || !found->BasicAuth) {
    core::plainNotFound(w);
    return;
  }
  const Backend& b = *found;

  if (segs.size() == 2 && segs[1] == "logout") {
    // Logout is matched before the method check, so any method logs out. Every cookie of that name
    // is deleted from the store, not only the first, and then the browser cookie is cleared.
    for (const auto& c : http::readCookies(r.header, basicAuthCookieName(s, b))) sessions_->Delete(c.value);
    clearBasicAuthCookie(s, w, r, b);
    http::redirect(w, r, basicAuthAction(b.ID), 303);
    return;
  }
  // Any other extra segment is a 404.
  if (segs.size() != 1) {
    core::plainNotFound(w);
    return;
  }

  if (r.method == "GET") {
    // The raw "next" is passed on; renderBasicAuthLogin sanitizes it.
    renderBasicAuthLogin(w, 200, r.query("next"), "", b);
    return;
  }
  if (r.method != "POST") {
    w.header().set("Allow", "GET, POST");
    http::error(w, "方法不允许", 405);
    return;
  }

  Error queryError;
  // The query is parsed for POST too, and a malformed query gives 400 before the body is read.
  http::Values query = http::parseQuery(r.url.rawQuery, &queryError);
  http::Values body;
  bool bad = !queryError.message().empty();
  if (!bad && isFormContent(r)) {
    // A form that needs no session is small; nothing larger is read.
    auto form = r.readForm(core::kSessionlessBodyLimit);
    if (form) body = std::move(*form);
    else bad = true;
  }
  if (bad) {
    renderBasicAuthLogin(w, 400, r.query("next"), "请求格式错误", b);
    return;
  }
  // Body values first, then the query, like a form value look-up.
  auto value = [&](std::string_view key) -> std::string {
    // For the same key, the body value wins over the query value.
    return body.has(key) ? body.get(key) : query.get(key);
  };
  const std::string next = value("next");
  const std::string user = value("username");
  const std::string password = value("password");
  // Empty fields are answered before the rate limiter is reached.
  if (user.empty() || password.empty()) {
    renderBasicAuthLogin(w, 401, next, "请输入用户名和密码", b);
    return;
  }
  // Guesses are limited per client and backend, like the admin login.
  if (!s.loginRate().Allow("basic:" + b.ID + ":" + core::clientIP(r))) {
    renderBasicAuthLogin(w, 429, next, "请求过于频繁，请稍后再试", b);
    return;
  }
  if (!validate_(r.ctx, user, password, b)) {
    renderBasicAuthLogin(w, 401, next, "用户名或密码错误", b);
    return;
  }
  // The store keeps the full Authorization header and hands back only the id that goes into the
  // cookie.
  auto id = sessions_->Create(b.ID, user, password);
  if (!id) {
    renderBasicAuthLogin(w, 500, next, "会话创建失败", b);
    return;
  }
  setBasicAuthCookie(s, w, r, *id, b);
  // Only ever a local path: an outside target would make the login page an
  // open redirect.
  http::redirect(w, r, safeBasicAuthNext(next), 303);
}

void BasicLogin::renderBasicAuthLogin(http::ResponseWriter& w, int status, std::string_view next,
                                      std::string_view error, const Backend& b) {
  // next is sanitized here, so every caller may pass raw input.
  BasicAuthLoginPage page{b.Name, basicAuthAction(b.ID), safeBasicAuthNext(next), std::string(error),
                          std::string(core::publicPageIconURL())};
  std::string html = renderBasicAuthLoginPage(page);
  http::Header& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/html; charset=utf-8");
  // Content-Length is set from the rendered size before the header is written.
  h.set("Content-Length", std::to_string(html.size()));
  w.writeHeader(status);
  w.write(html);
}

Status BasicLogin::replaceWithBasicAuthLogin(http::ProxyResponse& resp, std::string_view pathAndQuery,
                                             const Backend& b) {
  // The requested path and query become next, so after the login the browser returns to the page
  // that was challenged.
  BasicAuthLoginPage page{b.Name, basicAuthAction(b.ID), safeBasicAuthNext(pathAndQuery), "",
                          std::string(core::publicPageIconURL())};
  std::string html = renderBasicAuthLoginPage(page);
  http::Header& h = resp.header;
  resp.status = 401;
  // Without WWW-Authenticate the browser shows this page instead of its own Basic dialog.
  h.del("WWW-Authenticate");
  // These headers describe the backend's body. Once that body is replaced, a kept Content-Encoding
  // or ETag would misdescribe the HTML.
  for (std::string_view name : {"Content-Encoding", "ETag", "Last-Modified", "Content-MD5", "Digest", "Accept-Ranges"})
    h.del(name);
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/html; charset=utf-8");
  resp.replaceBody(std::move(html));  // drops the backend's body; sets Content-Length
  return {};
}

std::string BasicLogin::basicAuthRequestToken(const core::Host& s, const http::Header& h, const Backend& b) {
  auto cookies = http::readCookies(h, basicAuthCookieName(s, b));
  // Only the first cookie of that name is used.
  return cookies.empty() ? std::string() : cookies.front().value;
}

void BasicLogin::setBasicAuthCookie(const core::Host& s, http::ResponseWriter& w, const http::Request& r,
                                    const std::string& id, const Backend& b) {
  http::Cookie c = sessionCookie(s, r, b);
  c.value = id;
  // Seven days, matching the store's kLifetime of 604800 seconds.
  c.maxAge = kBasicAuthCookieMaxAge;
  http::setCookie(w, c);
}

void BasicLogin::clearBasicAuthCookie(const core::Host& s, http::ResponseWriter& w, const http::Request& r,
                                      const Backend& b) {
  http::Cookie c = sessionCookie(s, r, b);
  // An empty value with a negative max age on the same name and path as the login cookie.
  c.maxAge = -1;
  http::setCookie(w, c);
}

}  // namespace vorna::proxy::addons
