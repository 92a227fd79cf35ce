// Authorization bridge: some web applications keep their login token in the
// browser and send it themselves in an Authorization header. For a backend
// with auth_header_bridge, Vorna injects a small script into the backend's
// HTML pages that copies every same-origin Authorization header into
// "X-Vorna-Authorization"; on the way to the backend that header becomes
// Authorization again. The injection adds a nonce to a content security
// policy that restricts scripts, so the tag may run.
//
// Everything here works on one request or response; the script handler is
// stateless. Safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/config_records.h"
#include "http/header.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/reverse_proxy.h"

namespace vorna::proxy::addons {

inline constexpr std::string_view kBridgeHeader = "X-Vorna-Authorization";
inline constexpr std::string_view kBridgeScriptPath = "/@vorna/auth-bridge.js";
inline constexpr std::string_view kBridgeMarker = "data-vorna-auth-bridge";
// Pages up to this size are examined; larger ones pass untouched.
inline constexpr size_t kBridgePageLimit = 8388608;

// The script served at kBridgeScriptPath.
std::string_view authBridgeScript();
// GET/HEAD: the script, "no-store"; other methods: 405 "method not allowed".
void handleProxyAuthBridgeScript(http::ResponseWriter& w, http::Request& r);

// auth_header_bridge set, no Basic login, no token path, and Authorization
// not among the stripped request headers.
bool proxyAuthorizationBridgeEnabled(const Backend& b);
// GET or HEAD asking for a page (navigation, or an Accept naming HTML).
bool proxyRequestWantsHTML(const http::Request& r);
// X-Vorna-Authorization (when non-blank) replaces Authorization; the bridge
// header itself never reaches the backend. Nothing happens when the bridge is
// off for the backend.
void restoreProxyAuthorizationBridge(http::Header& out, const Backend& b);

// The fresh nonce source: 18 random bytes, URL-safe Base64 without padding.
using NonceFn = std::function<Result<std::string>()>;
Result<std::string> newBridgeNonce();

// Injects the script tag into an uncompressed HTML page of at most 8 MiB and
// adjusts the policy headers; every other response passes untouched.
// `clientMethod` is the client request's method (a HEAD answer has no body).
// An error only when the page could not be read (the proxy's error answer).
Status injectProxyAuthorizationBridge(http::ProxyResponse& resp, std::string_view clientMethod,
                                      const NonceFn& nonce = newBridgeNonce);

// Pieces of the injection, exposed for tests.
std::string insertProxyAuthBridgeScript(std::string_view page, std::string_view nonce);
// Rewrites the policy headers for a fresh nonce when a policy restricts
// scripts; "" (no nonce needed) otherwise. An error when no nonce could be drawn.
Result<std::string> prepareProxyAuthBridgeCSP(http::Header& h, const NonceFn& nonce = newBridgeNonce);
bool proxyCSPRestrictsScripts(std::string_view policy);
std::string rewriteProxyCSPForNonce(std::string_view policy, std::string_view nonce);

}  // namespace vorna::proxy::addons
