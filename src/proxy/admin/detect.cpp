/*
 * Detection of the app behind a backend address. detectBackend validates the address, builds a
 * direct client with short timeouts and probes the base path. When the body does not name a known
 * app, it tries three well-known API paths. detectKnownApp turns a recognised body into a preset
 * of auth settings. Otherwise a generic result keeps only the Basic challenge and frame blocking
 * seen in the first answer. applyDetectedBackendConfig runs this for a record being saved and
 * copies results only into fields the user left blank.
 */
#include "proxy/admin/detect.h"

#include <re2/re2.h>

#include <chrono>

#include "base/strings.h"
#include "proxy/backends.h"
#include "proxy/paths.h"

namespace vorna::proxy::admin {

namespace {

using namespace std::chrono_literals;

// Compiled once at start-up, before any request can need it.
const RE2& qbVersionPattern() {
  // Matches "v", two or three dot-separated numbers and an optional tail of letters, digits, '.',
  // '_' or '-'. "v4.6.2" and "v5.0.0beta1" match; "4.6.2" does not.
  static const RE2 re(R"(^v\d+\.\d+(?:\.\d+)?(?:[A-Za-z0-9._-]*)$)");
  return re;
}
// Binding this reference at namespace scope calls the function during static initialisation, so
// the regex is built then rather than on the first request.
[[maybe_unused]] const RE2& kQBVersionAtStart = qbVersionPattern();

bool blank(const std::string& s) { return trimSpace(s).empty(); }

BackendDetection openListPreset() {
  BackendDetection d;
  d.Name = "OpenList";
  d.AuthTokenPath = "/api/auth/login";
  d.AuthTokenJSONPath = "data.token";
  d.AuthTokenHeaders = {"Authorization", "X-Auth-Token"};
  d.AuthLogoutPath = "/api/auth/logout";
  return d;
}

BackendDetection qbittorrentPreset() {
  BackendDetection d;
  d.Name = "qBittorrent";
  d.AuthCookies = {"SID"};
  d.CookieNamespace = true;
  return d;
}

BackendDetection jellyfinPreset() {
  BackendDetection d;
  d.Name = "Jellyfin";
  d.AuthTokenPath = "/Users/AuthenticateByName";
  d.AuthTokenJSONPath = "AccessToken";
  d.AuthTokenHeaders = {"X-Emby-Token"};
  d.AuthLogoutPath = "/Users/Logout";
  return d;
}

const std::string& firstValue(const http::Header& h, std::string_view name) { return h.get(name); }

// The value is lowercased, and both substrings must appear in it, anywhere.
bool cspBlocksFrames(const std::string& value) {
  std::string v = toLower(value);
  return contains(v, "frame-ancestors") && contains(v, "'none'");
}

}  // namespace

// Any user-set auth setting, header list or flag counts, so detection never touches a hand-tuned
// record.
bool hasBackendAdvancedConfig(const Backend& b) {
  return !b.AuthCookies.empty() || !b.AuthTokenHeaders.empty() || !b.StripRequestHeaders.empty() ||
         !blank(b.AuthTokenPath) || !blank(b.AuthTokenCookie) || !blank(b.AuthTokenJSONPath) ||
         !blank(b.AuthLogoutPath) || b.BasicAuth || b.CookieNamespace || b.AllowIframe || b.AuthHeaderBridge;
}

bool isQBittorrentVersion(std::string_view body) {
  std::string t = trimSpace(body);
  // The length bounds reject empty or long bodies before the regex runs; "v1.2", at 4 characters,
  // is the shortest form that can match.
  if (t.size() < 4 || t.size() > 64) return false;
  return RE2::FullMatch(t, qbVersionPattern());
}

std::optional<BackendDetection> detectKnownApp(int status, std::string_view body) {
  std::string lower = toLower(body);
  // The checks run in this order, so a body naming both OpenList and Jellyfin gets the OpenList
  // preset. The bare version check counts only on status 200.
  if (contains(lower, "openlist") || contains(lower, "alist")) return openListPreset();
  if (contains(lower, "qbittorrent") || (status == 200 && isQBittorrentVersion(body))) return qbittorrentPreset();
  // Matching on the lowercased body lets the ProductName key match in any letter case.
  if (contains(lower, "jellyfin") || contains(lower, "\"productname\"")) return jellyfinPreset();
  return std::nullopt;
}

bool responseUsesBasicAuth(const http::Header& h) {
  // Each header value is split into items. Inside quotes, a backslash copies the next character as
  // is, so an escaped quote does not end the string.
  for (const std::string& value : h.values("WWW-Authenticate")) {
    // Split at commas outside double-quoted strings.
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (quoted) {
        cur += c;
        if (c == '\\' && i + 1 < value.size()) {
          cur += value[++i];
        } else if (c == '"') {
          quoted = false;
        }
        continue;
      }
      if (c == '"') {
        quoted = true;
        cur += c;
      } else if (c == ',') {
        items.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    items.push_back(std::move(cur));
    // The first word of each item is either a scheme or a parameter. For `Bearer realm="a, basic",
    // Basic realm="x"` the quoted comma does not split, the items start with "Bearer" and "Basic",
    // and the result is true.
    for (const std::string& item : items) {
      size_t i = 0;
      while (i < item.size() && (item[i] == ' ' || item[i] == '\t')) ++i;
      size_t j = i;
      while (j < item.size() && item[j] != ' ' && item[j] != '\t' && item[j] != ',') ++j;
      if (equalFold(std::string_view(item).substr(i, j - i), "basic")) return true;
    }
  }
  return false;
}

bool responseBlocksFrames(const http::Header& h) {
  // Only DENY counts among X-Frame-Options values. A report-only policy with the same content also
  // counts as blocking.
  if (equalFold(trimSpace(firstValue(h, "X-Frame-Options")), "deny")) return true;
  if (cspBlocksFrames(firstValue(h, "Content-Security-Policy"))) return true;
  return cspBlocksFrames(firstValue(h, "Content-Security-Policy-Report-Only"));
}

std::shared_ptr<http::Client> detectionHTTPClient(const Backend& b) {
  http::TransportOptions t;
  t.connectTimeout = 3s;
  t.keepAlive = 30s;
  t.proxy = nullptr;  // always direct
  // TLS verification is off only for a tcp https backend with SkipTLSVerify; every other case
  // verifies.
  t.verifyTLS = !(b.Type == "tcp" && backendScheme(b) == "https" && b.SkipTLSVerify);
  // A unix backend connects to the socket path, whatever host the URL names.
  if (b.Type == "unix") t.unixSocket = b.Address;
  http::ClientOptions c;
  c.timeout = 4s;
  // Redirects are not followed, so each probe sees the backend's own answer.
  c.followRedirects = false;
  c.maxBodyBytes = kDetectBodyCap;
  c.truncateBody = true;
  return std::make_shared<http::Client>(std::move(t), std::move(c));
}

Result<ProbeResult> probeBackend(const Context& ctx, const http::Client& client, const std::string& url) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Accept", kDetectAccept);
  req.headers.set("User-Agent", kDetectUserAgent);
  auto resp = client.send(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  ProbeResult out;
  out.status = resp->status;
  out.body = std::move(resp->body);
  out.blocksFrames = responseBlocksFrames(resp->headers);
  out.basicAuth = responseUsesBasicAuth(resp->headers);
  return out;
}

Result<BackendDetection> detectBackend(const Context& ctx, std::string_view type, std::string_view address,
                                       bool skipTLSVerify) {
  Backend tmp;
  tmp.ID = "detect";
  tmp.Type = std::string(type);
  tmp.Address = std::string(address);
  tmp.Enabled = true;
  tmp.SkipTLSVerify = skipTLSVerify;
  // Validation also fills Scheme and BasePath from the address, which the URL building below
  // reads. An invalid address ends detection with the validation error.
  if (auto st = validateBackend(tmp); !st) return std::unexpected(st.error());

  auto client = detectionHTTPClient(tmp);
  // Unix backends use a fixed placeholder host and no base path, since the socket decides where
  // the request goes.
  std::string base = tmp.Type == "tcp" ? tmp.Scheme + "://" + tmp.Address : "http://unix";
  std::string basePath = tmp.Type == "tcp" ? tmp.BasePath : "";

  // Trimming and then adding one slash turns base path "/app/" into "/app/" and "" into "/".
  std::string firstPath = trimRight(basePath, "/") + "/";
  auto first = probeBackend(ctx, *client, base + firstPath);
  // Only the first probe must succeed. Its error keeps its kind and gains a message prefix.
  if (!first) {
    const Error& e = first.error();
    return std::unexpected(Error("无法连接后端: " + e.message(), e.kind()));
  }
  // The Basic challenge comes only from the root answer; later probes can add frame blocking to a
  // preset but never Basic auth.
  const bool framesBlocked = first->blocksFrames;
  const bool basicChallenge = first->basicAuth;

  if (auto preset = detectKnownApp(first->status, first->body)) {
    if (framesBlocked) preset->AllowIframe = true;
    return *preset;
  }
  for (const char* path : {"/api/public/settings", "/api/v2/app/version", "/System/Info/Public"}) {
    // Once the context is done, probing stops and the generic result built from the first answer
    // is returned.
    if (ctx.done()) break;
    auto probe = probeBackend(ctx, *client, base + backendConfiguredPath(basePath, path));
    // A failed fallback probe is skipped, not reported.
    if (!probe) continue;
    if (auto preset = detectKnownApp(probe->status, probe->body)) {
      if (framesBlocked || probe->blocksFrames) preset->AllowIframe = true;
      return *preset;
    }
  }
  BackendDetection generic;
  generic.BasicAuth = basicChallenge;
  generic.AllowIframe = framesBlocked;
  return generic;
}

void applyDetectedBackendConfig(const Context& ctx, Backend* b) {
  // A null or hand-configured record is left alone.
  if (!b || hasBackendAdvancedConfig(*b)) return;
  // Validation runs on a copy, so its normalisation never changes the record the caller saves; the
  // copy only supplies the split scheme and base path.
  Backend copy = *b;
  if (!validateBackend(copy)) return;
  std::string address =
      copy.Type == "tcp" ? backendScheme(copy) + "://" + copy.Address + copy.BasePath : copy.Address;
  auto found = detectBackend(ctx, copy.Type, address, copy.SkipTLSVerify);
  // Detection errors are dropped, and the record is saved as given.
  if (!found) return;
  const BackendDetection& d = *found;
  // Each field is filled only when blank, and the flags are only raised, never cleared.
  if (blank(b->Name)) b->Name = d.Name;
  if (b->AuthCookies.empty() && !d.AuthCookies.empty()) b->AuthCookies.assign(d.AuthCookies);
  if (blank(b->AuthTokenPath)) b->AuthTokenPath = d.AuthTokenPath;
  if (blank(b->AuthTokenJSONPath)) b->AuthTokenJSONPath = d.AuthTokenJSONPath;
  if (blank(b->AuthLogoutPath)) b->AuthLogoutPath = d.AuthLogoutPath;
  if (b->AuthTokenHeaders.empty()) b->AuthTokenHeaders = d.AuthTokenHeaders;
  if (!b->BasicAuth) b->BasicAuth = d.BasicAuth;
  if (!b->CookieNamespace) b->CookieNamespace = d.CookieNamespace;
  if (!b->AllowIframe) b->AllowIframe = d.AllowIframe;
}

}  // namespace vorna::proxy::admin
