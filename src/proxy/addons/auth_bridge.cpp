/*
 * Implements the authorization bridge. A fixed script wraps fetch and XMLHttpRequest so that
 * same-origin Authorization headers are copied into X-Vorna-Authorization, and on the way to the
 * backend that header becomes Authorization again. injectProxyAuthorizationBridge checks a
 * response step by step, buffers a page that qualifies, asks prepareProxyAuthBridgeCSP for a nonce
 * when a policy restricts scripts, and hands the page and the nonce to
 * insertProxyAuthBridgeScript. The policy helpers split policies at ";" and compare directive
 * names by their first word, lowercased.
 */
#include "proxy/addons/auth_bridge.h"

#include <charconv>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/handler.h"

namespace vorna::proxy::addons {
namespace {

// Copies a same-origin Authorization header into X-Vorna-Authorization, for
// fetch and XMLHttpRequest. Anything unexpected leaves the call as it was.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__vornaAuthorizationBridgeInstalled) return;
  window.__vornaAuthorizationBridgeInstalled = true;
  var BRIDGE = "X-Vorna-Authorization";

  function sameOrigin(target) {
    try {
      return new URL(String(target), window.location.href).origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }

  function authorizationOf(headers) {
    if (!headers) return "";
    if (typeof Headers !== "undefined" && headers instanceof Headers) return headers.get("Authorization") || "";
    var found = "";
    if (Array.isArray(headers)) {
      headers.forEach(function (pair) {
        if (pair && String(pair[0]).toLowerCase() === "authorization") found = String(pair[1]);
      });
      return found;
    }
    if (typeof headers === "object") {
      Object.keys(headers).forEach(function (name) {
        if (name.toLowerCase() === "authorization") found = String(headers[name]);
      });
    }
    return found;
  }

  if (typeof window.fetch === "function") {
    var pageFetch = window.fetch;
    window.fetch = function (input, init) {
      var bridged = null;
      try {
        var isRequest = typeof Request !== "undefined" && input instanceof Request;
        if (sameOrigin(isRequest ? input.url : input)) {
          var headers = init && init.headers ? init.headers : isRequest ? input.headers : null;
          var value = authorizationOf(headers);
          if (value) {
            var copy = new Headers(headers);
            copy.set(BRIDGE, value);
            bridged = Object.assign({}, init || {});
            bridged.headers = copy;
          }
        }
      } catch (e) {
        bridged = null;
      }
      if (bridged) return pageFetch.call(window, input, bridged);
      return pageFetch.apply(window, arguments);
    };
  }

  if (typeof window.XMLHttpRequest === "function" && window.XMLHttpRequest.prototype) {
    var proto = window.XMLHttpRequest.prototype;
    var pageOpen = proto.open;
    var pageSetHeader = proto.setRequestHeader;
    var sameOriginOf = typeof WeakMap === "function" ? new WeakMap() : null;
    proto.open = function (method, url) {
      var same = arguments.length >= 2 && sameOrigin(url);
      try {
        if (sameOriginOf) sameOriginOf.set(this, same);
      } catch (e) {}
      return pageOpen.apply(this, arguments);
    };
    proto.setRequestHeader = function (name, value) {
      var result = pageSetHeader.apply(this, arguments);
      try {
        var same = sameOriginOf ? sameOriginOf.get(this) === true : false;
        if (same && String(name).toLowerCase() === "authorization" && value != null && String(value) !== "") {
          pageSetHeader.call(this, BRIDGE, String(value));
        }
      } catch (e) {}
      return result;
    };
  }
})();
)JS";

// Directives of a policy, split at ";" (untrimmed).
std::vector<std::string> directives(std::string_view policy) { return split(policy, ";"); }

// The whitespace-separated words of a directive.
std::vector<std::string> words(std::string_view d) {
  // Splits on the six ASCII whitespace characters. A run of them counts as one separator, and
  // leading or trailing whitespace gives no empty words. Example: "  script-src\t'self' " gives
  // {"script-src", "'self'"}.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < d.size()) {
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\f' ||
                            d[i] == '\v'))
      ++i;
    size_t j = i;
    while (j < d.size() && !(d[j] == ' ' || d[j] == '\t' || d[j] == '\n' || d[j] == '\r' || d[j] == '\f' ||
                             d[j] == '\v'))
      ++j;
    // j equals i only when the input ends in whitespace.
    if (j > i) out.emplace_back(d.substr(i, j - i));
    i = j;
  }
  return out;
}

// This is the directive name, lowercased; a blank directive gives "", which matches no name.
std::string firstWordLower(std::string_view d) {
  auto w = words(d);
  return w.empty() ? std::string() : toLower(w.front());
}

// "text/html; charset=utf-8" → "text/html"; "" when it does not parse.
std::string mediaType(std::string_view contentType) {
  // Without ";" find returns npos, and substr(0, npos) keeps the whole value.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  std::string mt = toLower(trimSpace(t));
  size_t slash = mt.find('/');
  if (slash == std::string::npos) return {};
  // Both sides of the slash must be HTTP tokens: "text html" has no slash and "text/ html" fails
  // the token check, so both give "".
  if (!http::isToken(std::string_view(mt).substr(0, slash)) || !http::isToken(std::string_view(mt).substr(slash + 1)))
    return {};
  return mt;
}

}  // namespace

std::string_view authBridgeScript() { return kScript; }

void handleProxyAuthBridgeScript(http::ResponseWriter& w, http::Request& r) {
  // HEAD gets the same headers as GET, including the script's Content-Length, but no body.
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    http::error(w, "method not allowed", 405);
    return;
  }
  http::Header& h = w.header();
  h.set("Content-Type", "application/javascript; charset=utf-8");
  h.set("Cache-Control", "no-store");
  h.set("Content-Length", std::to_string(kScript.size()));
  w.writeHeader(200);
  if (r.method == "GET") w.write(kScript);
}

bool proxyAuthorizationBridgeEnabled(const Backend& b) {
  // The bridge is off when Basic login or a non-blank token path is configured, and off when
  // Authorization is among the stripped headers; that name is compared after trimming and without
  // case.
  if (!b.AuthHeaderBridge || b.BasicAuth || !trimSpace(b.AuthTokenPath).empty()) return false;
  for (const auto& h : b.StripRequestHeaders)
    if (equalFold(trimSpace(h), "Authorization")) return false;
  return true;
}

bool proxyRequestWantsHTML(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  // A navigation counts as a page request whatever its Accept says; the mode is trimmed and
  // compared without case.
  if (equalFold(trimSpace(r.header.get("Sec-Fetch-Mode")), "navigate")) return true;
  std::string accept = toLower(r.header.get("Accept"));
  // A substring match on the lowercased Accept, so "TEXT/HTML" and "text/html;q=0.9" both count.
  return contains(accept, "text/html") || contains(accept, "application/xhtml+xml");
}

void restoreProxyAuthorizationBridge(http::Header& out, const Backend& b) {
  if (!proxyAuthorizationBridgeEnabled(b)) return;
  // When the bridge is on, the bridge header is always removed; a blank value leaves the client's
  // own Authorization in place.
  std::string value = trimSpace(out.get(kBridgeHeader));
  out.del(kBridgeHeader);
  if (!value.empty()) out.set("Authorization", std::move(value));
}

Result<std::string> newBridgeNonce() {
  // 18 bytes encode to exactly 24 Base64 characters, with no padding.
  unsigned char raw[18];
  if (auto st = randomBytes(raw, sizeof raw); !st) return fail(st.error());
  return base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string insertProxyAuthBridgeScript(std::string_view page, std::string_view nonce) {
  // The tag starts with a newline and carries kBridgeMarker, which step 5 of the injection looks
  // for so a page never gets a second tag.
  std::string tag = "\n<script data-vorna-auth-bridge src=\"" + std::string(kBridgeScriptPath) + "\"";
  if (!nonce.empty()) tag += " nonce=\"" + std::string(nonce) + "\"";
  tag += "></script>";

  // ASCII lower-casing keeps every index of the copy valid for the page.
  const std::string lower = toLower(page);
  size_t at = std::string::npos;
  // Order of preference: just after the first "<head...>" tag, else before the first "<script",
  // else before "<body", else before "</head", else at the very start. "<head" also matches
  // "<header", so in "<header class=top>x" the tag lands after "<header class=top>".
  if (size_t head = lower.find("<head"); head != std::string::npos) {
    // head + 5 skips "<head". A "<head" with no later ">" falls through to the other choices.
    if (size_t gt = lower.find('>', head + 5); gt != std::string::npos) at = gt + 1;
  }
  if (at == std::string::npos) at = lower.find("<script");
  if (at == std::string::npos) at = lower.find("<body");
  if (at == std::string::npos) at = lower.find("</head");
  if (at == std::string::npos) at = 0;

  std::string out;
  out.reserve(page.size() + tag.size());
  // ASCII lower-casing keeps the length the same, so indices found in the lowercased copy are
  // valid for page.
  out.append(page.substr(0, at));
  out.append(tag);
  out.append(page.substr(at));
  return out;
}

bool proxyCSPRestrictsScripts(std::string_view policy) {
  // Only script-src, script-src-elem and default-src govern script elements; script-src-attr alone
  // does not count.
  for (const auto& d : directives(policy)) {
    std::string name = firstWordLower(d);
    if (name == "script-src" || name == "script-src-elem" || name == "default-src") return true;
  }
  return false;
}

std::string rewriteProxyCSPForNonce(std::string_view policy, std::string_view nonce) {
  std::vector<std::string> parts = directives(policy);
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  // Index of the first directive named `name`, or -1 if there is none.
  auto findFirst = [&](std::string_view name) -> long {
    for (size_t i = 0; i < parts.size(); ++i)
      if (firstWordLower(parts[i]) == name) return static_cast<long>(i);
    return -1;
  };
  // script-src-elem takes precedence over script-src for script elements, so it gets the nonce
  // when present. Only one directive is ever changed.
  long idx = findFirst("script-src-elem");
  if (idx < 0) idx = findFirst("script-src");
  if (idx >= 0) {
    // Trimming before appending drops surrounding whitespace: " Script-Src  'self' " becomes
    // "Script-Src  'self' 'nonce-N'".
    parts[static_cast<size_t>(idx)] = trimSpace(parts[static_cast<size_t>(idx)]) + " " + source;
  } else {
    std::string added = "script-src";
    if (long def = findFirst("default-src"); def >= 0) {
      auto w = words(parts[static_cast<size_t>(def)]);
      for (size_t i = 1; i < w.size(); ++i)
        if (!equalFold(w[i], "'none'")) added += " " + w[i];
    }
    added += " " + source;
    parts.push_back(std::move(added));
  }
  // Blank directives, such as those from ";;" or a trailing ";", are dropped, and the rest are
  // rejoined with "; ".
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    std::string t = trimSpace(p);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return join(kept, "; ");
}

Result<std::string> prepareProxyAuthBridgeCSP(http::Header& h, const NonceFn& nonce) {
  // The enforced and the report-only policy are both checked and both rewritten with the same
  // nonce.
  static constexpr std::string_view kPolicyHeaders[] = {"Content-Security-Policy",
                                                        "Content-Security-Policy-Report-Only"};
  bool restricts = false;
  for (auto name : kPolicyHeaders)
    for (const auto& v : h.values(name))
      if (proxyCSPRestrictsScripts(v)) restricts = true;
  // When no policy restricts scripts, no nonce is drawn and the headers stay as they are.
  if (!restricts) return std::string();
  auto n = nonce();
  // This returns before any header is changed, so a failed nonce leaves every policy intact.
  if (!n) return fail(n.error().wrap("auth bridge nonce"));
  for (auto name : kPolicyHeaders) {
    // Every value of the header is rewritten, including values that do not restrict scripts:
    // "img-src *" gains "script-src 'nonce-N'". Deleting and re-adding keeps the original order.
    std::vector<std::string> values = h.values(name);
    if (values.empty()) continue;
    h.del(name);
    for (const auto& v : values) h.add(name, rewriteProxyCSPForNonce(v, *n));
  }
  return *n;
}

Status injectProxyAuthorizationBridge(http::ProxyResponse& resp, std::string_view clientMethod,
                                      const NonceFn& nonce) {
  http::Header& h = resp.header;
  // 1. A body of known non-zero length, or of unknown length.
  if (clientMethod == "HEAD" || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200))
    return {};
  // With neither a body stream nor a replacement body there is nothing to read.
  if (!resp.hasStream() && !resp.bodyReplaced()) return {};
  // -1 stands for unknown length; a Content-Length that is not a whole decimal number counts as
  // unknown too.
  int64_t declared = -1;
  if (h.has("Content-Length")) {
    std::string cl = trimSpace(h.get("Content-Length"));
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (ec != std::errc() || p != cl.data() + cl.size()) declared = -1;
  }
  // A body declared empty has nowhere to put the tag.
  if (declared == 0) return {};
  // 2. An HTML page.
  std::string mt = mediaType(h.get("Content-Type"));
  if (mt != "text/html" && mt != "application/xhtml+xml") return {};
  // 3. Not compressed.
  std::string enc = trimSpace(h.get("Content-Encoding"));
  // Any encoding other than identity (trimmed, any case) would have to be decoded first, so the
  // page passes.
  if (!enc.empty() && !equalFold(enc, "identity")) return {};
  // 4. Small enough to hold in memory. A page announced as larger streams on
  // untouched without being read; one that turns out larger (chunked), or
  // whose reading fails, goes on as read so far followed by the rest.
  if (declared > static_cast<int64_t>(kBridgePageLimit)) return {};
  auto body = resp.bufferBody(kBridgePageLimit);
  // No value here means the page went over the limit or was not read; an empty page passes too.
  if (!body || body->empty()) return {};
  // 5. Already injected (for example a page cached with the tag).
  if (contains(toLower(*body), kBridgeMarker)) return {};
  // 6. Policy.
  auto n = prepareProxyAuthBridgeCSP(h, nonce);
  // When no nonce can be drawn, the page goes on without a tag, because the policy would block the
  // tag.
  if (!n) return {};
  // 7. The new page.
  resp.replaceBody(insertProxyAuthBridgeScript(*body, *n));
  // Validators, digests and range support describe the backend's bytes, which no longer match the
  // new page.
  for (std::string_view name : {"Content-Encoding", "ETag", "Last-Modified", "Content-MD5", "Digest", "Accept-Ranges"})
    h.del(name);
  return {};
}

}  // namespace vorna::proxy::addons
