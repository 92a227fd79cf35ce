// The fnOS socket-application proxy: /app/<public id>/… forwarded over the
// application's unix socket, one fresh connection per request, with Vorna's
// credentials stripped on the way in and the answer fitted to the desktop on
// the way out (cookies and redirects scoped to /app/<id>/, frame blockers
// removed, an upstream 401 JSON answer to a page load turned into a page).
// The music application ("trim.music", public id "music") serves its pages
// under /music; paths and text bodies are rewritten between the two roots.
//
// Handlers block (the 401 and music rewriting read bodies): they run on a
// worker. The pure rewriting functions are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/host.h"
#include "fnos/registry.h"
#include "http/header.h"
#include "http/reverse_proxy.h"

namespace vorna::fnos {

struct ProxyTimeouts {
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds header{30'000};
};

http::Handler socketProxyHandler(core::Host& host, std::shared_ptr<Registry> registry, ProxyTimeouts t);

// The public id of "/app/<id>[/…]" when it is a valid application id.
std::optional<std::string> fnosAppPublicIDFromProxyPath(std::string_view path);
bool isFnosAppUpstreamHost(std::string_view host);
bool wantsFnosErrorHTML(const http::Request& r);
std::string rewriteFnosAppLocationValue(std::string_view value, const http::Request& r, std::string_view publicID);
bool isFnosTrimMusicRewriteableContent(std::string_view contentType);
std::string rewriteFnosTrimMusicURLs(std::string_view body);

// The page that replaces an upstream 401 JSON answer ({"code":401,"msg":…})
// for a page load; nullopt when `body` is not such an answer.
std::optional<std::string> fnosUnauthorizedPage(std::string_view body, std::string_view adminBase);
// Applies it to an answer's parts: when the page replaces the body, the
// headers are fitted and true is returned.
bool rewriteFnosUnauthorized(int status, http::Header& h, std::string_view body, const http::Request& in,
                             std::string_view adminBase, std::string& page);

// The unavailable answer of the fnOS proxies (502 page or JSON envelope).
void writeFnosUnavailable(const core::Host& host, http::ResponseWriter& w, const http::Request& r);

}  // namespace vorna::fnos
