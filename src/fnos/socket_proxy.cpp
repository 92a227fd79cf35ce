/*
 * Serves /app/<id>/ by reverse-proxying each request to the application's Unix socket, which it
 * looks up in the registry per request. socketProxyHandler maps the public id "music" to
 * trim.music and builds a ReverseProxy whose director strips the gateway's session credentials and
 * moves trim.music paths under /music. Its response hook scopes cookies to /app/<id>/, rewrites
 * Location headers back to the public host and prefix, removes frame blockers, turns JSON 401s on
 * page loads into an HTML status page and, for trim.music, rewrites URLs inside text bodies.
 * Lookup and upstream failures both produce the same 502 page.
 */
#include "fnos/socket_proxy.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/status_page.h"
#include "proxy/pages.h"
#include "proxy/rewrite.h"
#include "vra/app_credentials.h"

namespace vorna::fnos {
namespace {

// 64 KiB cap on 401 bodies read for the status page; 16 MiB cap on trim.music bodies buffered for
// rewriting.
constexpr size_t kUnauthorizedLimit = 64 << 10;
constexpr size_t kMusicBodyLimit = 16 << 20;

// Bytes that continue a name, so "/music" followed by one of them (as in "/musicbox") is not
// treated as the music path.
bool identByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Maps both public prefixes to the upstream /music tree: "/app/trim.music" gives "/music" and
// "/app/music/a" gives "/music/a". Requiring "/" after the prefix keeps "/app/musicx" unchanged.
std::string musicPath(const std::string& path) {
  for (std::string_view prefix : {"/app/music", "/app/trim.music"}) {
    if (path == prefix) return "/music";
    if (hasPrefix(path, std::string(prefix) + "/")) return "/music" + path.substr(prefix.size());
  }
  return path;
}

// Only streamed, rewriteable text with no Content-Encoding is edited; the director asks for
// identity so most bodies arrive plain.
void rewriteMusicBody(http::ProxyResponse& resp) {
  if (!resp.hasStream() || !isFnosTrimMusicRewriteableContent(resp.header.get("Content-Type")) ||
      !trimSpace(resp.header.get("Content-Encoding")).empty())
    return;
  const std::string& declared = resp.header.get("Content-Length");
  // A declared length longer than 12 digits is skipped before stoll could overflow; the leading
  // "0" makes a non-numeric value parse as 0 instead of throwing.
  if (!declared.empty() && (declared.size() > 12 || std::stoll("0" + declared) > static_cast<long long>(kMusicBodyLimit)))
    return;
  auto body = resp.bufferBody(kMusicBodyLimit);
  if (!body) return;  // put back as it came
  std::string rewritten = rewriteFnosTrimMusicURLs(*body);
  // An unchanged body keeps its original headers and validators.
  if (rewritten == *body) return;
  // These headers describe the old bytes, so they are dropped before the rewritten body replaces
  // them.
  for (const char* h : {"Content-Encoding", "ETag", "Last-Modified", "Content-MD5"}) resp.header.del(h);
  resp.replaceBody(std::move(rewritten));
}

}  // namespace

// Takes the segment after "/app/" up to the next slash: "/app/photos/x" gives "photos"; "/app/"
// alone or an invalid id gives nullopt.
std::optional<std::string> fnosAppPublicIDFromProxyPath(std::string_view path) {
  if (!hasPrefix(path, "/app/") || path.size() <= 5) return std::nullopt;
  std::string_view rest = path.substr(5);
  std::string id(rest.substr(0, rest.find('/')));
  if (!validFnosAppID(id)) return std::nullopt;
  return id;
}

// Hosts that point back at the upstream itself; brackets are removed so "[::1]" matches, and
// "unix" is the host the director sets.
bool isFnosAppUpstreamHost(std::string_view host) {
  std::string h = toLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "0.0.0.0" || h == "unix";
}

// HTML is wanted when Accept names an HTML type or the fetch is a document or iframe navigation.
bool wantsFnosErrorHTML(const http::Request& r) {
  std::string accept = toLower(r.header.get("Accept"));
  if (contains(accept, "text/html") || contains(accept, "application/xhtml+xml")) return true;
  std::string dest = trimSpace(r.header.get("Sec-Fetch-Dest"));
  return equalFold(dest, "document") || equalFold(dest, "iframe");
}

// Unparseable values and relative paths without a leading slash pass through unchanged; absolute
// URLs are changed only for upstream hosts, which get the public scheme and host with no userinfo.
// Paths are then put under /app/<id>: for photos "/login" becomes "/app/photos/login", and for
// music "/music/x" becomes "/app/music/x" and "/music" becomes "/app/music/". Clearing rawPath
// makes string() use the new path.
std::string rewriteFnosAppLocationValue(std::string_view value, const http::Request& r, std::string_view publicID) {
  std::string v = trimSpace(value);
  auto u = http::URL::parse(v);
  if (!u) return std::string(value);
  if (u->host.empty() && !hasPrefix(u->path, "/")) return std::string(value);
  if (!u->host.empty()) {
    if (!isFnosAppUpstreamHost(u->hostname())) return std::string(value);
    u->scheme = proxy::publicRequestScheme(r);
    u->host = r.host;
    u->user.clear();
  }
  std::string base = "/app/" + std::string(publicID);
  std::string path = u->path;
  if (publicID == "music" && (path == "/music" || hasPrefix(path, "/music/"))) {
    std::string rest = path.substr(6);
    path = rest.empty() ? base + "/" : singleJoiningSlash(base, rest);
  } else if (path != base && !hasPrefix(path, base + "/")) {
    path = singleJoiningSlash(base, path);
  }
  if (path != u->path) {
    u->path = path;
    u->rawPath.clear();
  }
  return u->string();
}

// Compares only the media type before any ';', trimmed and lowercased.
bool isFnosTrimMusicRewriteableContent(std::string_view contentType) {
  std::string t = toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  return t == "text/html" || t == "text/css" || t == "text/javascript" || t == "application/javascript" ||
         t == "application/x-javascript" || t == "application/json" || t == "application/manifest+json";
}

// Prefixes "/app" to "/music" and to its JSON-escaped form "\/music" where the next byte is not a
// name byte or the input ends, so "/music/a" becomes "/app/music/a". The final replace fixes a
// slice that stripped the old 6-byte "/music" prefix so it strips 10, the length of "/app/music".
std::string rewriteFnosTrimMusicURLs(std::string_view in) {
  if (in.empty()) return std::string(in);
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  auto boundary = [&](size_t at) { return at >= in.size() || !identByte(in[at]); };
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, 7, "\\/music") == 0 && boundary(i + 7)) {
      out += "\\/app\\/music";
      i += 7;
    } else if (in.compare(i, 6, "/music") == 0 && boundary(i + 6)) {
      out += "/app/music";
      i += 6;
    } else {
      out.push_back(in[i++]);
    }
  }
  return replaceAll(out, "startsWith(`/app/music/`)?e.slice(6)", "startsWith(`/app/music/`)?e.slice(10)");
}

// Accepts only a JSON object of at most 64 KiB, parsed to depth 32, with numeric code 401 and a
// non-blank string msg, which becomes the page detail. A blank admin base falls back to
// kAdminPrefix after trailing slashes are trimmed.
std::optional<std::string> fnosUnauthorizedPage(std::string_view body, std::string_view adminBase) {
  if (body.size() > kUnauthorizedLimit) return std::nullopt;
  auto j = parseJSONBounded(body, 32, true);
  if (!j || !j->is_object()) return std::nullopt;
  auto code = j->find("code");
  auto msg = j->find("msg");
  if (code == j->end() || !code->is_number() || code->get<double>() != 401) return std::nullopt;
  if (msg == j->end() || !msg->is_string() || trimSpace(msg->get<std::string>()).empty()) return std::nullopt;
  std::string base = trimRight(trimSpace(adminBase), "/");
  if (base.empty()) base = core::kAdminPrefix;
  core::StatusPageData d;
  d.StatusCode = 401;
  d.StatusText = "HTTP 401";
  d.Label = "应用未授权";
  d.Tone = "warning";
  d.Title = "应用需要重新登录";
  d.Message = "zu应用拒绝了当前访问，请重新登录应用或返回后再试。";
  d.Detail = trimSpace(msg->get<std::string>());
  d.Footer = "如果问题持续出现，请检查该应用的登录状态或联系管理员。";
  d.AdminBasePath = base;
  d.FaviconURL = core::faviconURL(base);
  d.Actions = {{"重新加载", "", "ghost block"}};
  return core::renderStatusPage(d, 401);
}

// Returns false and leaves the headers untouched unless the status is 401, the client wants HTML,
// the type mentions JSON and the body qualifies. On success the headers that described the JSON
// body are removed, and no-store keeps the page out of caches.
bool rewriteFnosUnauthorized(int status, http::Header& h, std::string_view body, const http::Request& in,
                             std::string_view adminBase, std::string& page) {
  if (status != 401 || !wantsFnosErrorHTML(in) || !contains(toLower(h.get("Content-Type")), "json")) return false;
  auto p = fnosUnauthorizedPage(body, adminBase);
  if (!p) return false;
  for (const char* k : {"Content-Encoding", "Content-Length", "Transfer-Encoding"}) h.del(k);
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store");
  page = std::move(*p);
  return true;
}

void writeFnosUnavailable(const core::Host& host, http::ResponseWriter& w, const http::Request& r) {
  proxy::writeProxyError(host, w, r, 502, "应用不可用", "无法打开该肥牛应用",
                         "应用服务当前不可用，请稍后重试或在肥牛应用中心刷新状态。", "",
                         "fnOS application is unavailable");
}

http::Handler socketProxyHandler(core::Host& host, std::shared_ptr<Registry> registry, ProxyTimeouts t) {
  core::Host* h = &host;
  return [h, registry, t](http::ResponseWriter& w, http::Request& r) {
    auto publicID = fnosAppPublicIDFromProxyPath(r.url.path);
    if (!publicID) return core::plainNotFound(w);
    // The public "music" id maps to trim.music; every other public id is the registered id.
    std::string targetID = *publicID == "music" ? std::string(kTrimMusicID) : *publicID;
    auto socket = registry->socketTarget(targetID);
    // Any lookup error, whatever its message, gets the same 502 page.
    if (!socket) return writeFnosUnavailable(*h, w, r);

    http::UpstreamOptions uo;
    uo.unixSocket = *socket;
    // The target is a local socket, so environment proxy settings are not applied.
    uo.useEnvironmentProxy = false;
    uo.dialTimeout = t.dial;
    uo.responseHeaderTimeout = t.header;
    http::ReverseProxy rp;
    rp.transport = std::make_shared<http::UpstreamTransport>(uo);
    // The session token is read from the incoming request before the director runs, so the
    // director can strip that token from the query.
    std::string sessionToken = h->validSessionToken(r);
    std::string pid = *publicID;
    // Removes the request cookies, the session query token and Bearer tokens that are valid
    // gateway sessions before the request goes upstream.
    rp.director = [h, sessionToken, targetID](http::ProxyRequest& out) {
      out.url.scheme = "http";
      out.url.host = "unix";
      vra::stripFnosAppRequestCookies(out.header);
      vra::stripFnosAppSessionQueryToken(out.url, sessionToken);
      vra::stripFnosAppSessionBearer(out.header, [h](const std::string& tok) { return h->sessions().Valid(tok); });
      if (targetID == kTrimMusicID) {
        out.url.path = musicPath(out.url.path);
        out.url.rawPath.clear();
        // Identity encoding keeps trim.music bodies uncompressed so rewriteMusicBody can edit
        // them.
        out.header.set("Accept-Encoding", "identity");
      }
    };
    std::string adminBase = h->adminBasePath();
    rp.modifyResponse = [pid, targetID, adminBase](http::ProxyResponse& resp) -> Status {
      const http::Request& in = *resp.in;
      vra::rewriteFnosScopedCookies(resp.header, in, "/app/" + pid + "/");
      if (resp.header.has("Location")) {
        // Every Location value is rewritten, then all are deleted and re-added so their order is
        // kept.
        std::vector<std::string> values = resp.header.values("Location");
        for (auto& v : values) v = rewriteFnosAppLocationValue(v, in, pid);
        resp.header.del("Location");
        for (auto& v : values) resp.header.add("Location", std::move(v));
      }
      proxy::removeFrameBlockers(resp.header);
      // The conditions are checked before buffering so other responses keep streaming; a body over
      // the cap is left as it came.
      if (resp.status == 401 && resp.hasStream() && wantsFnosErrorHTML(in) &&
          contains(toLower(resp.header.get("Content-Type")), "json")) {
        if (auto body = resp.bufferBody(kUnauthorizedLimit)) {
          std::string page;
          if (rewriteFnosUnauthorized(resp.status, resp.header, *body, in, adminBase, page))
            resp.replaceBody(std::move(page));
        }
      }
      if (targetID == kTrimMusicID) rewriteMusicBody(resp);
      return {};
    };
    // Upstream failures are logged with the registered id and answered with the same 502 page as
    // failed lookups.
    rp.errorHandler = [h, targetID](http::ResponseWriter& ew, http::Request& er, const Error& e) {
      log::printf("fnOS app proxy [{}] failed: {}", targetID, e.message());
      writeFnosUnavailable(*h, ew, er);
    };
    std::move(rp).serve(w, r);
  };
}

}  // namespace vorna::fnos
