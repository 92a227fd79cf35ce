/*
 * Decides whether a desktop link's URL answers HTTP at all, and whether the final answer's headers
 * forbid framing by a given parent origin. probeDesktopURLWithOptions validates the URL, then
 * calls sendHop once per request; sendHop resolves the host through dialPlan, pins the connection
 * to the checked addresses and sends one GET. A redirect's Location is resolved against the
 * current URL, revalidated and followed until a non-redirect answer or the request cap. The final
 * headers go to desktopResponseBlocksFrames, and any error on the way becomes a status and reason
 * through desktopProbeFailure.
 */
#include "desktop/link_probe.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/net_address.h"
#include "base/strings.h"
#include "icons/url_policy.h"

namespace vorna::desktop {
namespace {

namespace urls = boost::urls;

constexpr const char* kProbeAccept = "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8";
constexpr const char* kProbeUserAgent = "Vorna-DesktopLinkProbe/1.0";
// The connect and header limits apply to each hop, while the overall limit is one deadline shared
// by every hop of a probe, redirects included.
constexpr auto kProbeConnectTimeout = std::chrono::milliseconds(2000);
constexpr auto kProbeHeaderTimeout = std::chrono::milliseconds(2000);
constexpr auto kProbeOverallTimeout = std::chrono::milliseconds(3000);

// Builds an error whose kind is kErrDesktopProbeTargetNotAllowed, so desktopProbeFailure reports
// it as "blocked-target" whatever the detail says.
Error notAllowed(std::string_view detail) {
  return Error(fmt::format("{}: {}", kErrDesktopProbeTargetNotAllowed, detail), kErrDesktopProbeTargetNotAllowed);
}

// Host name without brackets and port, lower-cased, percent-decoded.
std::string hostNameOf(const urls::url_view& u) { return toLower(stripBrackets(std::string(u.host_address()))); }

// The port stays as written and empty when absent; desktopEffectivePort fills in the scheme
// default only when origins are compared.
DesktopOrigin originOf(const urls::url_view& u) {
  DesktopOrigin o;
  o.scheme = toLower(std::string(u.scheme()));
  o.host = hostNameOf(u);
  o.port = u.has_port() ? std::string(u.port()) : std::string();
  return o;
}

// Only these statuses count as redirects; any other answer, including 300 or 304, is taken as the
// final answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Splits the text at any of `seps`.
std::vector<std::string_view> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running i up to s.size() inclusive flushes the last piece. For example "a,,b" with "," gives
  // "a", "" and "b", and an empty text gives one empty piece, so callers must skip empty pieces
  // themselves.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Whitespace-separated words with the empty pieces dropped, so "frame-ancestors  'self'" gives two
// fields.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  for (auto f : splitAny(s, " \t\r\n\f\v"))
    if (!f.empty()) out.emplace_back(f);
  return out;
}

// A CSP source expression as scheme, host and port. The port may be "*",
// which a URL parser would refuse; a host in brackets keeps its colons.
struct SourceParts {
  std::string scheme, host, port;
};
std::optional<SourceParts> parseSource(std::string_view src) {
  SourceParts p;
  std::string_view rest = src;
  // Without "://" a leading "//" is dropped, so a scheme-less source keeps an empty scheme.
  if (auto i = rest.find("://"); i != std::string_view::npos) {
    p.scheme = toLower(std::string(rest.substr(0, i)));
    rest = rest.substr(i + 3);
  } else if (hasPrefix(rest, "//")) {
    rest = rest.substr(2);
  }
  if (!p.scheme.empty()) {
    for (char c : p.scheme)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  // The authority ends at the first path, query or fragment character; whatever follows it is
  // ignored.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed host is taken whole, so the colons of an IPv6 literal are not read as a port
  // separator; only ":port" may follow the closing bracket.
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      p.port = std::string(after.substr(1));
    }
  } else {
    // The last colon separates the port, so "host:" yields an empty port, which the digit check
    // below lets through.
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      p.host = std::string(auth.substr(0, colon));
      p.port = std::string(auth.substr(colon + 1));
      if (p.host.find(':') != std::string::npos) return std::nullopt;
    } else {
      p.host = std::string(auth);
    }
  }
  if (p.port != "*") {
    for (char c : p.port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : p.host)
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  return p;
}

// The host's addresses: an IP literal stands for itself.
Result<std::vector<std::string>> lookup(const Context& ctx, const std::string& host, const DesktopProbeNetwork& net) {
  // The literal comes back in its parsed text form and never reaches a resolver.
  if (auto ip = IPAddress::parse(host)) return std::vector<std::string>{ip->toString()};
  if (net.resolve) return net.resolve(ctx, host);
  return icons::systemIconHostResolver()(ctx, host);
}

// The guarded dial's address plan for one hop: every address of the host
// must pass the rule.
Result<std::vector<std::string>> dialPlan(const Context& ctx, const std::string& host, bool allowLoopback,
                                          const DesktopProbeNetwork& net) {
  // A lookup failure or an empty answer is a plain error, reported as "request-error"; only an
  // address the rule refuses becomes a not-allowed error.
  auto addrs = lookup(ctx, host, net);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail("target has no addresses");
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    auto ip = IPAddress::parse(stripBrackets(a));
    if (!ip || !desktopProbeIPAllowed(ip->toString(), allowLoopback)) return fail(notAllowed(a));
    out.push_back(ip->toString());
  }
  return out;
}

// An explicit non-empty port wins; otherwise the default comes from the scheme, so any scheme
// other than https gets 80.
int urlPort(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return int(u.port_number());
  return equalFold(u.scheme(), "https") ? 443 : 80;
}

struct Hop {
  int status = 0;
  http::Header headers;
  std::string location;
};

// Builds a fresh transport per hop, so no connection is reused between hops or between probes.
Result<Hop> sendHop(const Context& ctx, const std::string& url, bool allowLoopback, const DesktopProbeNetwork& net) {
  auto u = urls::parse_uri(url);
  if (!u) return fail("invalid url");
  std::string host = hostNameOf(*u);
  auto plan = dialPlan(ctx, host, allowLoopback, net);
  if (!plan) return fail(plan.error());

  http::TransportOptions t;
  t.connectTimeout = kProbeConnectTimeout;  // covers the TLS handshake too
  t.responseHeaderTimeout = kProbeHeaderTimeout;
  // Keep-alive is off and the request asks for "Connection: close", so each hop's connection ends
  // with its answer.
  t.keepAlive = std::chrono::seconds(0);
  t.idleConnTimeout = std::chrono::seconds(1);
  // No proxy is configured; the address hook also refuses any dial that still goes through one.
  t.proxy = nullptr;
  t.verifyTLS = true;
  t.caFile = net.caFile;
  t.http2 = false;
  t.connectTo = net.connectTo;
  // A name is dialled at exactly the addresses checked above; a literal is its own address.
  if (!IPAddress::parse(host)) t.resolve.push_back(http::ResolvePin{host, urlPort(*u), *plan});
  // Runs for each dialled address, repeating the address rule on what is actually dialled,
  // separately from the plan check.
  t.addressHook = [allowLoopback](const http::DialInfo& d) -> Status {
    if (d.viaProxy) return fail(notAllowed("proxy"));
    if (!desktopProbeIPAllowed(d.ip, allowLoopback)) return fail(notAllowed(d.ip));
    return {};
  };
  http::Transport transport(std::move(t));

  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Accept", kProbeAccept);
  req.headers.set("User-Agent", kProbeUserAgent);
  req.headers.set("Connection", "close");
  Hop hop;
  size_t read = 0;
  // The callback sees the response head before any body: it records status and headers, then
  // either stops reading or returns a sink for the body.
  auto resp = transport.roundTrip(ctx, req, [&](http::ClientResponse& head) -> Result<http::BodySink> {
    hop.status = head.status;
    hop.headers = head.headers;
    if (isRedirect(head.status)) {
      hop.location = trimSpace(head.headers.get("Location"));
      // A redirect with a Location needs no body, so reading stops at once; a redirect without one
      // falls through and is treated as a final answer.
      if (!hop.location.empty()) return std::unexpected(http::stopReading());
    }
    // The sink only counts bytes, and stops the read once kProbeBodyReadBytes (64 KiB) have
    // arrived, so a large body still yields its status without being read in full.
    return http::BodySink([&read](std::string_view chunk) -> Status {
      read += chunk.size();
      if (read >= kProbeBodyReadBytes) return std::unexpected(http::stopReading());
      return {};
    });
  });
  if (!resp) {
    // The transport's own address refusal is rewrapped with the not-allowed kind, so it is
    // reported as "blocked-target" rather than "request-error".
    if (resp.error().is(http::kAddressRefusedKind)) return fail(notAllowed(resp.error().message()));
    return fail(resp.error());
  }
  return hop;
}

}  // namespace

// The status is written under both "status" and "result"; reason, a zero httpStatus and a false
// frameBlocked are left out.
Json desktopLinkProbeJSON(const DesktopLinkProbeResult& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["result"] = r.status;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.httpStatus != 0) j["httpStatus"] = r.httpStatus;
  if (r.frameBlocked) j["frameBlocked"] = true;
  return j;
}

Status validateDesktopProbeURL(std::string_view url) {
  // A relative reference parses here too, so "example.com" parses as a path with no scheme and is
  // refused by the scheme check rather than as an invalid URL.
  auto u = urls::parse_uri_reference(url);
  if (!u) return fail("invalid url");
  std::string scheme = toLower(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https") return fail("only http and https urls are supported");
  if (trimSpace(hostNameOf(*u)).empty()) return fail("url host is required");
  if (u->has_userinfo()) return fail("url userinfo is not supported");
  return {};
}

Result<std::string> parseDesktopProbeURL(std::string_view raw) {
  std::string text = trimSpace(raw);
  if (text.empty()) return fail("url is required");
  auto u = urls::parse_uri_reference(text);
  // A text the parser refuses, such as one with a space in the host, fails here with "invalid url"
  // before any scheme or host check.
  if (!u) return fail("invalid url");
  if (auto st = validateDesktopProbeURL(text); !st) return fail(st.error());
  urls::url out(*u);
  out.remove_fragment();
  out.normalize_scheme();
  return std::string(out.buffer());
}

// Applies the same checks as validateDesktopProbeURL with messages of its own; an empty or blank
// text is a successful empty answer, not an error.
Result<std::optional<DesktopOrigin>> parseDesktopProbeParentOrigin(std::string_view raw) {
  std::string text = trimSpace(raw);
  if (text.empty()) return std::optional<DesktopOrigin>{};
  auto u = urls::parse_uri_reference(text);
  if (!u) return fail("invalid parent origin");
  std::string scheme = toLower(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https") return fail("parent origin must use http or https");
  if (trimSpace(hostNameOf(*u)).empty()) return fail("parent origin host is required");
  if (u->has_userinfo()) return fail("parent origin userinfo is not supported");
  return std::optional<DesktopOrigin>(originOf(*u));
}

std::optional<DesktopOrigin> desktopURLOrigin(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return std::nullopt;
  return originOf(*u);
}

bool desktopProbeIPAllowed(std::string_view text, bool allowLoopback) {
  auto ip = IPAddress::parse(text);
  if (!ip) return false;
  if (ip->isUnspecified() || ip->isMulticast() || ip->isLinkLocal()) return false;
  // Covers every address starting with the byte 0xff, whichever scope the library's multicast
  // check itself recognises.
  if (!ip->v4 && ip->bytes[0] == 0xff) return false;  // every IPv6 multicast scope
  if (ip->isLoopback()) return allowLoopback;
  if (ip->v4) {
    const auto& b = ip->bytes;
    if (b[0] == 0 || b[0] >= 224) return false;
    // The mask keeps the top two bits of the second byte. For example, 100.127.x gives 127 & 0xc0
    // = 64, which is refused, while 100.128.x gives 128, which passes.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;             // 100.64.0.0/10
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;          // 192.0.0.0/24
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;      // 198.18.0.0/15
    return true;
  }
  // Beyond the general checks, one fixed IPv6 address is refused; neighbouring addresses such as
  // fd00:ec2::253 pass.
  static const auto metadata = IPAddress::parse("fd00:ec2::254");
  return !(metadata && *ip == *metadata);
}

// For example an "HTTPS" origin with no port gives "443", and an unknown scheme with no port gives
// an empty text.
std::string desktopEffectivePort(const DesktopOrigin& o) {
  if (!o.port.empty()) return o.port;
  std::string s = toLower(o.scheme);
  if (s == "http") return "80";
  if (s == "https") return "443";
  return "";
}

// A missing origin on either side is never same-origin. Ports are compared after defaults, so http
// with port "80" equals http with no port, and scheme and host compare without case.
bool desktopSameOrigin(const std::optional<DesktopOrigin>& a, const std::optional<DesktopOrigin>& b) {
  if (!a || !b) return false;
  return equalFold(a->scheme, b->scheme) && equalFold(a->host, b->host) &&
         desktopEffectivePort(*a) == desktopEffectivePort(*b);
}

// An http source also matches an https parent, but not the reverse.
bool desktopCSPSchemeMatches(std::string_view source, std::string_view parent) {
  std::string s = toLower(trimSpace(source));
  std::string p = toLower(trimSpace(parent));
  return s == p || (s == "http" && p == "https");
}

// A bare "*" never matches a host here. "*.ex.test" matches by the suffix ".ex.test", so
// "a.b.ex.test" matches and "ex.test" does not.
bool desktopCSPHostMatches(std::string_view source, std::string_view parent) {
  std::string s = toLower(trimSpace(source));
  std::string p = toLower(trimSpace(parent));
  if (s == "*") return false;
  if (s == p) return true;
  if (hasPrefix(s, "*.")) return hasSuffix(p, s.substr(1));
  return false;
}

bool desktopCSPPortMatches(std::string_view source, const DesktopOrigin& parent) {
  std::string s = trimSpace(source);
  if (s == "*") return true;
  std::string eff = desktopEffectivePort(parent);
  if (!s.empty()) return s == eff;
  DesktopOrigin bare{parent.scheme, parent.host, ""};
  return !eff.empty() && eff == desktopEffectivePort(bare);
}

// A scheme-only source such as "https:" compares schemes alone. Any other source is parsed as
// scheme, host and port, and all three must match the parent.
bool desktopCSPSourceAllowsOrigin(std::string_view sourceIn, const std::optional<DesktopOrigin>& target,
                                  const DesktopOrigin& parent) {
  std::string source = trimSpace(sourceIn);
  if (hasSuffix(source, ":") && source.find("://") == std::string::npos) {
    return desktopCSPSchemeMatches(source.substr(0, source.size() - 1), parent.scheme);
  }
  // Prefixing "//" makes parseSource read "admin.test:*" as host and port rather than as a scheme.
  if (source.find("://") == std::string::npos) source = "//" + source;
  auto parts = parseSource(source);
  if (!parts || trimSpace(parts->host).empty()) return false;
  // A source without a scheme takes the target's scheme. With no target the scheme is empty, and
  // it then matches only a parent whose scheme is also empty.
  std::string scheme = parts->scheme.empty() ? (target ? toLower(target->scheme) : std::string()) : parts->scheme;
  return desktopCSPSchemeMatches(scheme, parent.scheme) && desktopCSPHostMatches(parts->host, parent.host) &&
         desktopCSPPortMatches(parts->port, parent);
}

// An empty source list always refuses. Without a parent, only a 'none' source refuses. With a
// parent, the sources are tried in order and the first match allows; if none matches, the answer
// is refusal.
bool desktopFrameAncestorsAllow(const std::vector<std::string>& sources, const std::optional<DesktopOrigin>& target,
                                const std::optional<DesktopOrigin>& parent) {
  if (sources.empty()) return false;
  if (!parent) {
    for (const auto& s : sources)
      if (equalFold(trimSpace(s), "'none'")) return false;
    return true;
  }
  for (const auto& raw : sources) {
    std::string s = toLower(trimSpace(raw));
    // With a parent, 'none' is only skipped, so a list holding only 'none' reaches the final
    // refusal.
    if (s.empty() || s == "'none'") continue;
    if (s == "*") return true;
    // 'self' allows only when the parent has the same origin as the probed target, which means the
    // final URL after redirects.
    if (s == "'self'") {
      if (desktopSameOrigin(parent, target)) return true;
      continue;
    }
    // Other quoted keywords are ignored in this check.
    if (hasPrefix(s, "'")) continue;
    if (desktopCSPSourceAllowsOrigin(trimSpace(raw), target, *parent)) return true;
  }
  return false;
}

// The header value may hold several policies separated by commas. In each policy only the first
// frame-ancestors directive counts, and any one refusing policy blocks; a policy without that
// directive never blocks.
bool desktopCSPHeaderBlocksFrames(std::string_view value, const std::optional<DesktopOrigin>& target,
                                  const std::optional<DesktopOrigin>& parent) {
  for (auto policy : splitAny(value, ",")) {
    for (auto directive : splitAny(policy, ";")) {
      auto f = fields(trimSpace(directive));
      if (f.empty() || !equalFold(f[0], "frame-ancestors")) continue;
      std::vector<std::string> sources(f.begin() + 1, f.end());
      if (!desktopFrameAncestorsAllow(sources, target, parent)) return true;
      break;  // the first directive of a policy decides it
    }
  }
  return false;
}

// X-Frame-Options is read first, then every Content-Security-Policy value; the report-only header
// is never read. In X-Frame-Options, DENY blocks, SAMEORIGIN blocks only when a parent is given
// and differs from the target's origin, and other tokens such as ALLOW-FROM are ignored.
bool desktopResponseBlocksFrames(const http::Header& headers, std::string_view targetURL,
                                 const std::optional<DesktopOrigin>& parent) {
  // The target origin comes from the URL of the final hop, so SAMEORIGIN is judged against where
  // the redirects ended.
  auto target = desktopURLOrigin(targetURL);
  for (const auto& v : headers.values("X-Frame-Options")) {
    for (auto tok : splitAny(v, ",")) {
      std::string t = toUpper(trimSpace(tok));
      if (t == "DENY") return true;
      if (t == "SAMEORIGIN" && parent && !desktopSameOrigin(parent, target)) return true;
    }
  }
  for (const auto& v : headers.values("Content-Security-Policy")) {
    if (desktopCSPHeaderBlocksFrames(v, target, parent)) return true;
  }
  return false;
}

// Checks run in a fixed order: a deadline sign first, then cancellation, a transport timeout, a
// refused target, and finally anything else. Because the deadline comes first, a refused target
// whose error shows up after the deadline has passed is reported as "timeout". httpStatus stays 0
// in every case.
DesktopLinkProbeResult desktopProbeFailure(const Context& ctx, const Error& err) {
  DesktopLinkProbeResult r;
  bool pastDeadline = false;
  if (auto e = ctx.err(); e && e->message() == Context::kDeadlineExceeded) pastDeadline = true;
  if (auto dl = ctx.deadline(); dl && Context::Clock::now() >= *dl) pastDeadline = true;
  // A deadline counts if the context reports it, if its deadline time has passed, or if the error
  // text mentions it.
  if (err.message() == Context::kDeadlineExceeded || contains(err.message(), Context::kDeadlineExceeded) || pastDeadline) {
    r.status = "unknown";
    r.reason = "timeout";
  } else if (err.is(http::kCanceledKind) || err.is(Context::kCanceled) || contains(err.message(), Context::kCanceled)) {
    r.status = "unknown";
    r.reason = "canceled";
  } else if (err.is(http::kTimeoutKind)) {
    r.status = "unknown";
    r.reason = "timeout";
  } else if (err.is(kErrDesktopProbeTargetNotAllowed)) {
    r.status = "failed";
    r.reason = "blocked-target";
  } else {
    r.status = "failed";
    r.reason = "request-error";
  }
  return r;
}

DesktopLinkProbeResult probeDesktopURLWithOptions(const Context& parentCtx, std::string_view urlIn, bool allowLoopback,
                                                  const std::optional<DesktopOrigin>& parent,
                                                  const DesktopProbeNetwork& net) {
  // One deadline covers every hop of this probe.
  Context ctx = parentCtx.withTimeout(kProbeOverallTimeout);
  std::string url(urlIn);
  // A URL that fails validation is wrapped as a not-allowed error, so it is reported as
  // "blocked-target" with no request sent.
  if (auto st = validateDesktopProbeURL(url); !st) return desktopProbeFailure(ctx, notAllowed(st.error().message()));
  // The request count includes the first request. With kProbeMaxRequests at 4, hop/3 takes four
  // requests and ends on a 200, while hop/4 gets a fourth redirect and fails.
  for (int requests = 0;;) {
    auto hop = sendHop(ctx, url, allowLoopback, net);
    requests++;
    if (!hop) return desktopProbeFailure(ctx, hop.error());
    // An answer without a Location is final whatever its status, so a 404 or 500 still counts as
    // "reachable".
    if (hop->location.empty()) {
      DesktopLinkProbeResult r;
      r.status = "reachable";
      r.reason = "http-response";
      r.httpStatus = hop->status;
      r.frameBlocked = desktopResponseBlocksFrames(hop->headers, url, parent);
      return r;
    }
    if (requests >= kProbeMaxRequests) return desktopProbeFailure(ctx, notAllowed("too many redirects"));
    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(hop->location);
    urls::url next;
    // A Location that is relative is resolved against the current URL; a failure to resolve is
    // refused as an invalid URL.
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      return desktopProbeFailure(ctx, notAllowed("invalid url"));
    }
    next.remove_fragment();
    std::string nextText(next.buffer());
    // The new URL passes the same scheme, host and user-information checks, so a redirect to ftp
    // or to a URL with user information is refused before it is dialled; its address is checked by
    // the next sendHop.
    if (auto st = validateDesktopProbeURL(nextText); !st) return desktopProbeFailure(ctx, notAllowed(st.error().message()));
    url = std::move(nextText);
  }
}

}  // namespace vorna::desktop
