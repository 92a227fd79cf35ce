/*
 * Rewrites cookies and headers so that several backends can share one public origin. Request
 * cookies are parsed into name/value pairs, filtered or renamed, and written back as one Cookie
 * header. Response headers go through rewriteUpstreamResponse, which runs the Set-Cookie,
 * Location, frame-blocker and event-stream steps in turn. backendCookiePrefix and
 * isProgramCookieName serve both directions: the first decides whether a backend's cookies are
 * renamed into its own namespace, the second which names a backend may neither receive nor set.
 */
#include "proxy/rewrite.h"

#include <map>

#include "base/net_address.h"
#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/domains.h"
#include "core/request_info.h"
#include "http/cookie.h"

namespace vorna::proxy {
namespace {

struct Pair {
  std::string name;
  std::string value;
};

// Parsing is left to http::readCookies; as the tests show, quoted values come back without quotes
// and malformed pairs not at all.
std::vector<Pair> requestPairs(const http::Header& h) {
  std::vector<Pair> out;
  for (auto& c : http::readCookies(h)) out.push_back({std::move(c.name), std::move(c.value)});
  return out;
}

// Every Cookie header the request had is replaced by one joined line; with nothing left, the
// header is removed rather than sent empty.
void writeRequestPairs(http::Header& h, const std::vector<Pair>& pairs) {
  if (pairs.empty()) {
    h.del("Cookie");
    return;
  }
  std::string line;
  for (const auto& p : pairs) {
    if (!line.empty()) line += "; ";
    line += p.name;
    line += '=';
    line += p.value;
  }
  h.set("Cookie", std::move(line));
}

template <class Keep>
void filterRequestCookies(http::Header& h, Keep keep) {
  // Without a Cookie header nothing is written, so no empty header is created; otherwise the kept
  // pairs are re-serialised even when none was removed.
  if (!h.has("Cookie")) return;
  std::vector<Pair> kept;
  for (auto& p : requestPairs(h))
    if (keep(p.name)) kept.push_back(std::move(p));
  writeRequestPairs(h, kept);
}

// Host part of "host:port" (the whole text when no port splits off),
// lower-cased, without surrounding brackets.
std::string bareHost(std::string_view hostport) {
  std::string h;
  if (auto hp = splitHostPort(hostport)) h = hp->host;
  else h = std::string(hostport);
  h = toLower(h);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Unlike bareHost, no port is split off and each bracket is removed on its own.
std::string lowerHostNoBrackets(std::string_view h) {
  std::string s = toLower(h);
  if (hasPrefix(s, "[")) s.erase(0, 1);
  if (hasSuffix(s, "]")) s.pop_back();
  return s;
}

}  // namespace

std::string backendCookiePrefix(const Backend& b) {
  return b.CookieNamespace ? core::CookieNames::backendPrefix(b.ID) : "";
}

// Checks an exact list of session and route names, then the login, share-unlock and
// instance-namespace prefixes, and last any name with the backend cookie prefix that also contains
// "__".
bool isProgramCookieName(std::string_view name) {
  static constexpr std::string_view kExact[] = {core::kAdminSessionLegacy, core::kAdminSessionV2,
                                                core::kAdminSessionHTTP,   core::kAdminSessionHTTPS,
                                                core::kRouteCookie,        core::kRemoteSessionCookie};
  for (auto n : kExact)
    if (name == n) return true;
  for (auto p : {core::kTokenLoginCookiePrefix, core::kBasicLoginCookiePrefix, core::kShareUnlockCookiePrefix,
                 core::kCookieNamespacePrefix})
    if (hasPrefix(name, p)) return true;
  // Another backend's namespaced cookie ("po_<id>__name").
  return hasPrefix(name, core::kBackendCookiePrefix) && name.find("__") != std::string_view::npos;
}

void removeRequestCookie(http::Header& out, std::string_view name) {
  filterRequestCookies(out, [&](const std::string& n) { return n != name; });
}

void removeRequestCookiesByPrefix(http::Header& out, std::string_view prefix) {
  filterRequestCookies(out, [&](const std::string& n) { return !hasPrefix(n, prefix); });
}

void rewriteRequestCookies(http::Header& out, const std::vector<std::string>& prefixes,
                           const std::set<std::string>& otherLoginNames, const Backend& b) {
  std::vector<Pair> cookies = requestPairs(out);
  if (cookies.empty()) return;
  const std::string own = backendCookiePrefix(b);

  // Built before the main loop so a plain cookie loses to its namespaced twin in either order:
  // "sid=plain; po_a__sid=ns" gives "sid=ns". The size check leaves out a cookie named only the
  // prefix.
  std::map<std::string, std::string> prefixed;
  if (!own.empty())
    for (const auto& c : cookies)
      if (c.name.size() > own.size() && hasPrefix(c.name, own)) prefixed[c.name.substr(own.size())] = c.value;

  std::vector<Pair> kept;
  std::set<std::string> written;
  for (auto& c : cookies) {
    bool isOwn = !own.empty() && hasPrefix(c.name, own);
    std::string name = c.name;
    // Own namespaced cookies skip every filter below and reach the backend under their stripped
    // names, even when those are program cookie names.
    if (isOwn) {
      name = name.substr(own.size());
    } else {
      bool foreign = false;
      for (const auto& p : prefixes)
        if (!p.empty() && hasPrefix(name, p)) foreign = true;
      if (foreign || isProgramCookieName(name)) continue;
      if (otherLoginNames.contains(name)) continue;
      // The namespaced cookie wins over a plain one of the same name.
      if (prefixed.contains(name)) continue;
    }
    // The first cookie of each final name wins; an empty name, as left by a cookie named exactly
    // the prefix, is dropped.
    if (name.empty() || written.contains(name)) continue;
    written.insert(name);
    kept.push_back({std::move(name), std::move(c.value)});
  }
  writeRequestPairs(out, kept);
}

std::vector<std::string> normalizedHeaderNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = trimSpace(n);
    if (t.empty()) continue;
    std::string canon = http::canonicalHeaderKey(t);
    // Repeats are detected on the lower-cased canonical form, and the first spelling is kept in
    // canonical form.
    if (!seen.insert(toLower(canon)).second) continue;
    out.push_back(std::move(canon));
  }
  return out;
}

void rewriteUpstreamResponse(http::Header& resp, const http::Request& client, const http::URL& target,
                             const Backend& b) {
  rewriteSetCookies(resp, client, b);
  rewriteLocationHeaders(resp, client, target, b);
  if (b.AllowIframe) removeFrameBlockers(resp);
  // Compared lower-cased and by prefix, so a charset parameter does not matter; an existing
  // Cache-Control is kept, while X-Accel-Buffering is set either way.
  if (hasPrefix(toLower(resp.get("Content-Type")), "text/event-stream")) {
    if (!resp.has("Cache-Control")) resp.set("Cache-Control", "no-cache");
    resp.set("X-Accel-Buffering", "no");
  }
}

void rewriteSetCookies(http::Header& resp, const http::Request& client, const Backend& b) {
  if (!resp.has("Set-Cookie")) return;
  const std::vector<std::string> lines = resp.values("Set-Cookie");
  const bool secure = core::isSecureRequest(client);
  const std::string prefix = backendCookiePrefix(b);
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    http::Header one;
    one.add("Set-Cookie", line);
    auto parsed = http::readSetCookies(one);
    // A backend never sets this program's cookies (sessions, the route, the
    // login cookies, another backend's namespace); a namespaced backend's
    // names all land in its own namespace.
    if (prefix.empty()) {
      // A line that does not parse is judged by the trimmed text before its first '='.
      std::string name = parsed.empty() ? trimSpace(std::string_view(line).substr(0, line.find('=')))
                                        : parsed.front().name;
      if (isProgramCookieName(name)) continue;
    }
    if (parsed.empty()) {
      out.push_back(line);
      continue;
    }
    http::Cookie c = std::move(parsed.front());
    // Clearing the domain makes the cookie host-only for the public host, whatever domain the
    // backend named.
    c.domain.clear();
    if (!prefix.empty()) {
      c.name = prefix + c.name;
      // "sid=1; Path=/x; Domain=…" for namespaced backend a becomes "po_a__sid=1; Path=/".
      c.path.assign(1, '/');
    }
    // Secure follows how the client reached this program, not what the backend sent; browsers
    // reject SameSite=None without Secure, hence the downgrade to Lax on plain HTTP.
    c.secure = secure;
    if (!secure && c.sameSite == http::SameSite::None) c.sameSite = http::SameSite::Lax;
    std::string v = c.toString();
    out.push_back(v.empty() ? line : std::move(v));
  }
  // The surviving lines replace all Set-Cookie headers in their original order.
  resp.del("Set-Cookie");
  for (auto& v : out) resp.add("Set-Cookie", std::move(v));
}

void rewriteLocationHeaders(http::Header& resp, const http::Request& client, const http::URL& target,
                            const Backend& b) {
  if (!resp.has("Location")) return;
  std::vector<std::string> values = resp.values("Location");
  resp.del("Location");
  for (const auto& v : values) resp.add("Location", rewriteUpstreamLocation(v, client, target, b));
}

std::string rewriteUpstreamLocation(const std::string& value, const http::Request& client, const http::URL& target,
                                    const Backend& b) {
  auto u = http::URL::parse(trimSpace(value));
  // Relative locations and those without a host are returned unchanged.
  if (!u || u->scheme.empty()) return value;
  std::string host = toLower(u->hostname());
  if (host.empty()) return value;
  if (!isUpstreamLocationHost(host, target, b) || equalFold(host, requestHostname(client))) return value;
  http::URL pub = *u;
  pub.scheme = publicRequestScheme(client);
  pub.host = client.host;
  pub.user.clear();
  return pub.string();
}

bool isUpstreamLocationHost(std::string_view host, const http::URL& target, const Backend& b) {
  // Internal hosts are the forwarding target's host, the host of the backend's configured address,
  // and loopback or any-address literals, all compared lower-cased and without brackets.
  std::string h = lowerHostNoBrackets(host);
  if (h.empty()) return false;
  if (h == lowerHostNoBrackets(target.hostname())) return true;
  std::string addr = trimSpace(b.Address);
  if (!addr.empty()) {
    std::string ah = bareHost(addr);
    if (!ah.empty() && h == ah) return true;
  }
  return h == "::1" || h == "0.0.0.0" || h == "127.0.0.1" || h == "localhost";
}

std::string requestHostname(const http::Request& client) { return bareHost(trimSpace(client.host)); }

std::string publicRequestScheme(const http::Request& client) {
  const std::string& xfp = client.header.get("X-Forwarded-Proto");
  if (!xfp.empty()) {
    // Only the first comma-separated element counts; anything but http or https falls back to the
    // connection, so "ftp" over TLS gives "https".
    std::string first = toLower(trimSpace(std::string_view(xfp).substr(0, xfp.find(','))));
    if (first == "http" || first == "https") return first;
  }
  return client.tls ? "https" : "http";
}

void removeFrameBlockers(http::Header& resp) {
  resp.del("X-Frame-Options");
  // Each policy value is stripped separately, and a value holding only frame-ancestors is not
  // re-added.
  for (const char* name : {"Content-Security-Policy", "Content-Security-Policy-Report-Only"}) {
    if (!resp.has(name)) continue;
    std::vector<std::string> kept;
    for (const auto& v : resp.values(name)) {
      std::string s = stripCSPFrameAncestors(v);
      if (!s.empty()) kept.push_back(std::move(s));
    }
    resp.del(name);
    for (auto& v : kept) resp.add(name, std::move(v));
  }
}

std::string stripCSPFrameAncestors(std::string_view policy) {
  std::vector<std::string> kept;
  for (const auto& part : split(policy, ";")) {
    std::string d = trimSpace(part);
    if (d.empty()) continue;
    std::string lower = toLower(d);
    // A directive is recognised by its lower-cased name alone or followed by a space; empty
    // segments are dropped and the rest rejoined with "; ".
    if (lower == "frame-ancestors" || hasPrefix(lower, "frame-ancestors ")) continue;
    kept.push_back(std::move(d));
  }
  return join(kept, "; ");
}

}  // namespace vorna::proxy
