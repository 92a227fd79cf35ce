#include "proxy/link/remote_proxy.h"

#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/host.h"
#include "http/reverse_proxy.h"
#include "http/url.h"
#include "proxy/link/link_api.h"
#include "proxy/link/probe.h"
#include "proxy/link/takeover_sessions.h"

namespace vorna::proxy::link {
namespace {

// Headers the local chain sets on every answer; the peer's own, when it sends
// them, replace them instead of appearing twice.
constexpr std::string_view kLocalSecurityHeaders[] = {"X-Content-Type-Options", "Referrer-Policy",
                                                      "Content-Security-Policy", "X-Frame-Options", "Cache-Control"};

}  // namespace

void writeRemoteDisconnected(http::ResponseWriter& w) {
  w.header().set("Content-Type", std::string(core::kJSONContentType));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(502);
  w.write(R"({"code":4001,"msg":"远程连接已断开，请重新连接","data":null})");
}

RemoteProxy::RemoteProxy(RemoteAddress candidate, std::string adminPath, std::string token, std::string spkiPin)
    : candidate_(std::move(candidate)), adminPath_(std::move(adminPath)), token_(std::move(token)) {
  if (auto u = http::URL::parse(candidate_.BaseURL)) base_ = std::move(*u);
  http::UpstreamOptions o;
  o.useEnvironmentProxy = false;  // direct: proxy settings never apply to remote links
  o.dialTimeout = std::chrono::seconds(5);
  o.tlsHandshakeTimeout = std::chrono::seconds(5);
  o.tcpKeepAlive = std::chrono::seconds(30);
  o.idleTimeout = std::chrono::seconds(90);
  // Peers serve a self-signed certificate; its key is pinned once known.
  o.insecureSkipVerify = true;
  o.pinnedPublicKey = std::move(spkiPin);
  transport_ = std::make_shared<http::UpstreamTransport>(o);
}

RemoteProxy::~RemoteProxy() = default;

void RemoteProxy::serve(http::ResponseWriter& w, http::Request& r) const {
  http::ReverseProxy rp;
  rp.transport = transport_;
  // The director runs before serve() returns; the other hooks may run later
  // and keep what they need themselves.
  rp.director = [this](http::ProxyRequest& out) {
    std::string path = out.url.path;
    if (hasPrefix(path, core::kAdminPrefix)) path = adminPath_ + path.substr(std::string_view(core::kAdminPrefix).size());
    out.url.scheme = base_.scheme;
    out.url.host = base_.host;
    // Sent re-encoded from the decoded path.
    out.url.path = base_.path.empty() ? path : singleJoiningSlash(base_.path, path);
    out.url.rawPath.clear();
    out.host = base_.host;
    // None of the browser's cookies for this instance, and no bridge header,
    // reach the peer; the link token speaks for the browser.
    out.header.del("Cookie");
    out.header.del("X-Vorna-Authorization");
    // The browser's origin headers were checked here; at the peer the call is
    // this instance's, authorised by the link token alone.
    out.header.del("Origin");
    std::vector<std::string> fetchMeta;
    for (const auto& e : out.header)
      if (hasPrefix(toLower(e.name), "sec-fetch-")) fetchMeta.push_back(e.name);
    for (const auto& name : fetchMeta) out.header.del(name);
    out.header.set("Authorization", "Bearer " + token_);
    out.header.set("User-Agent", remoteUserAgent());
    if (!out.header.has("X-Forwarded-Host")) out.header.set("X-Forwarded-Host", out.host);
  };
  http::ResponseWriter* client = &w;
  rp.modifyResponse = [client](http::ProxyResponse& resp) -> Status {
    resp.header.del("Set-Cookie");
    resp.header.del("Strict-Transport-Security");
    for (auto name : kLocalSecurityHeaders)
      if (resp.header.has(name)) client->header().del(name);
    return {};
  };
  rp.errorHandler = [base = candidate_.BaseURL](http::ResponseWriter& ew, http::Request&, const Error& err) {
    log::printf("[remote] 代理失败 {}: {}", base, err.message());
    writeRemoteDisconnected(ew);
  };
  std::move(rp).serve(w, r);
}

std::shared_ptr<RemoteProxy> newRemoteProxy(const RemoteAddress& candidate, const RemoteTarget& target) {
  return std::make_shared<RemoteProxy>(candidate, target.AdminPath, target.token, target.spkiPin);
}

}  // namespace vorna::proxy::link
