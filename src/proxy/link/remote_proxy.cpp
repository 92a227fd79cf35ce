#include "proxy/link/remote_proxy.h"

#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/server.h"
#include "http/client.h"
#include "http/url.h"
#include "proxy/link/link_api.h"
#include "proxy/link/probe.h"
#include "proxy/link/takeover_sessions.h"

namespace vorna::proxy::link {
namespace {

const std::set<std::string>& hopByHop() {
  static const std::set<std::string> h = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                          "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
  return h;
}

// Hop-by-hop names plus those the Connection header lists.
std::set<std::string> dropSet(const std::vector<std::string>& connectionValues) {
  std::set<std::string> out = hopByHop();
  for (const auto& v : connectionValues)
    for (auto& tok : split(v, ","))
      if (auto t = toLower(trimSpace(tok)); !t.empty()) out.insert(t);
  return out;
}

}  // namespace

void writeRemoteDisconnected(http::ResponseWriter& w) {
  w.header().set("Content-Type", std::string(core::kJSONContentType));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(502);
  w.write(R"({"code":4001,"msg":"远程连接已断开，请重新连接","data":null})");
}

remoteProxy::remoteProxy(remoteAddress candidate, std::string adminPath, std::string token, std::string spkiPin)
    : candidate_(std::move(candidate)), adminPath_(std::move(adminPath)), token_(std::move(token)) {
  http::TransportOptions t = remoteTransportOptions();
  if (!spkiPin.empty()) t.pinnedPublicKey = "sha256//" + spkiPin;
  http::ClientOptions c;
  c.timeout = std::chrono::milliseconds(0);  // answers stream for as long as they last
  c.followRedirects = false;
  client_ = std::make_shared<http::Client>(t, c);
}

remoteProxy::~remoteProxy() = default;

void remoteProxy::serve(http::ResponseWriter& w, http::Request& r) const {
  http::ClientRequest req;
  req.method = r.method;
  std::string path = r.url.path;
  if (hasPrefix(path, core::kAdminPrefix)) path = adminPath_ + path.substr(7);
  req.url = candidate_.BaseURL + http::escapePath(path);
  if (!r.url.rawQuery.empty() || r.url.forceQuery) req.url += "?" + r.url.rawQuery;

  auto drop = dropSet(r.header.values("Connection"));
  for (const auto& e : r.header) {
    std::string lower = toLower(e.name);
    if (drop.count(lower) || lower == "cookie" || lower == "x-vorna-authorization" || lower == "authorization" ||
        lower == "user-agent" || lower == "host" || lower == "content-length" || lower == "expect" ||
        lower == "x-forwarded-for")
      continue;
    for (const auto& v : e.values) req.headers.add(e.name, v);
  }
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("User-Agent", remoteUserAgent());
  if (!r.header.has("X-Forwarded-Host")) req.headers.set("X-Forwarded-Host", candidate_.HostPort);
  std::string xff = join(r.header.values("X-Forwarded-For"), ", ");
  std::string ip = core::clientIP(r);
  req.headers.set("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
  // Bodies pass through as they are: no transparent decoding on the way.
  if (!r.header.has("Accept-Encoding")) req.headers.set("Accept-Encoding", "identity");

  if (r.contentLength != 0) {
    req.contentLength = r.contentLength;
    auto used = std::make_shared<bool>(false);
    req.getBody = [&r, used]() -> Result<http::BodyReader> {
      // The browser's body can be sent once; a repeat has nothing to resend.
      if (*used) return fail("http: request body already sent");
      *used = true;
      return http::BodyReader([&r](char* buf, size_t n) { return r.read(buf, n); });
    };
  }

  bool headWritten = false;
  bool clientGone = false;
  auto onHead = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    auto connDrop = dropSet(head.headers.values("Connection"));
    auto& out = w.header();
    for (const auto& e : head.headers) {
      std::string lower = toLower(e.name);
      if (connDrop.count(lower) || lower == "set-cookie" || lower == "strict-transport-security") continue;
      if (head.uncompressed && (lower == "content-length" || lower == "content-encoding")) continue;
      for (const auto& v : e.values) out.add(e.name, v);
    }
    w.writeHeader(head.status);
    headWritten = true;
    w.flush();
    return http::BodySink([&](std::string_view chunk) -> Status {
      if (!w.write(chunk) || !w.flush()) {
        clientGone = true;
        return fail("client went away");
      }
      return {};
    });
  };
  auto resp = client_->sendStreaming(r.ctx, req, onHead);
  if (resp) return;
  if (clientGone || r.ctx.done()) return;
  log::printf("[remote] 代理失败 {}: {}", candidate_.BaseURL, resp.error().message());
  if (!headWritten) writeRemoteDisconnected(w);
}

std::shared_ptr<remoteProxy> newRemoteProxy(const remoteAddress& candidate, const remoteTarget& target) {
  return std::make_shared<remoteProxy>(candidate, target.AdminPath, target.token, target.spkiPin);
}

}  // namespace vorna::proxy::link
