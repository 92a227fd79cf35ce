/*
 * Finds a reachable peer by asking each candidate for its session answer. remoteProbeClient builds
 * the client on the shared transport settings. probeRemoteOnce sends one GET and sorts the reply
 * into a success or a ProbeFailure kind. probeRemoteCandidates walks the candidates in order,
 * retries a protocol mismatch once with the other scheme, and folds all failures into one
 * RemoteFriendlyError. The certificate digest of a TLS answer is passed on for comparison with a
 * pin.
 */
#include "proxy/link/probe.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "http/url.h"
#include "proxy/link/link_api.h"

namespace vorna::proxy::link {
namespace {

constexpr int64_t kProbeBodyLimit = 65536;

// An unparsable URL gives an empty host name, so two unparsable URLs compare equal in
// checkRedirect.
std::string hostnameOf(const std::string& url) {
  auto u = http::URL::parse(url);
  return u ? u->hostname() : std::string();
}

}  // namespace

http::TransportOptions remoteTransportOptions() {
  http::TransportOptions t;
  t.connectTimeout = std::chrono::seconds(5);
  t.keepAlive = std::chrono::seconds(30);
  t.idleConnTimeout = std::chrono::seconds(90);
  t.proxy = nullptr;  // direct: proxy settings never apply to remote links
  t.verifyTLS = false;
  t.http2 = true;
  return t;
}

std::shared_ptr<http::Client> remoteProbeClient() {
  http::ClientOptions c;
  c.timeout = std::chrono::seconds(12);
  c.followRedirects = true;
  c.checkRedirect = [](const http::RedirectInfo& info) -> Status {
    if (info.via.size() > 3) return std::unexpected(http::useLastResponse());
    std::string first = info.via.empty() ? std::string() : hostnameOf(info.via.front());
    if (!equalFold(hostnameOf(info.url), first)) return std::unexpected(http::useLastResponse());
    return {};
  };
  c.maxBodyBytes = kProbeBodyLimit;
  c.truncateBody = true;
  return std::make_shared<http::Client>(remoteTransportOptions(), c);
}

// Only the presence of the keys is checked, not their types. An answer carrying any "product" is
// never counted here, so probeRemoteOnce reports it as another service rather than an older
// version.
bool looksLikeVornaSession(const Json& data) {
  if (!data.is_object()) return false;
  if (data.contains("product")) return false;
  return data.contains("logged_in") || data.contains("need_setup");
}

std::expected<ProbeSuccess, ProbeFailure> probeRemoteOnce(const Context& ctx, const http::Client& client,
                                                          const RemoteAddress& candidate) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = peerURL(candidate.BaseURL, candidate.AdminPath + "/api/session");
  req.headers.set("User-Agent", remoteUserAgent());
  auto resp = client.send(ctx, req);
  if (!resp) return std::unexpected(ProbeFailure{kProbeRequestFailed, resp.error()});
  ProbeSuccess out;
  out.candidate = candidate;
  out.certSHA256 = resp->peerCertSHA256;
  // resp->url is the URL finally reached. Scheme and host:port are taken from it, and BaseURL
  // keeps no path, so AdminPath stays the probed one.
  if (!resp->url.empty()) {
    auto fin = http::URL::parse(resp->url);
    if (fin && !fin->host.empty()) {
      out.candidate.Scheme = toLower(fin->scheme);
      out.candidate.HostPort = fin->host;
      out.candidate.BaseURL = out.candidate.Scheme + "://" + fin->host;
    }
  }
  if (resp->status == 404) return std::unexpected(ProbeFailure{kProbeNotFound, std::nullopt});
  if (resp->status != 200)
    return std::unexpected(ProbeFailure{kProbeRequestFailed, Error(fmt::format("HTTP {}", resp->status))});
  auto env = parseFirstJSON(resp->body);
  if (!env || !env->is_object()) return std::unexpected(ProbeFailure{kProbeNotVorna, std::nullopt});
  // A "code" that is present must be null or a number; a string code marks another service's
  // envelope.
  if (auto it = env->find("code"); it != env->end() && !it->is_null() && !it->is_number())
    return std::unexpected(ProbeFailure{kProbeNotVorna, std::nullopt});
  Json data = nullptr;
  if (auto it = env->find("data"); it != env->end()) data = *it;
  if (data.is_object()) {
    // Members of the wrong type stay empty; the others are taken.
    if (auto it = data.find("product"); it != data.end() && it->is_string()) out.probe.Product = *it;
    if (auto it = data.find("instance_id"); it != data.end() && it->is_string()) out.probe.InstanceID = *it;
    if (auto it = data.find("protocol"); it != data.end() && it->is_number_integer()) out.probe.Protocol = *it;
    if (auto it = data.find("need_setup"); it != data.end() && it->is_boolean()) out.probe.NeedSetup = *it;
  }
  if (out.probe.Product == "vorna") {
    // probeRemoteCandidates finds this case only through the "尚未初始化" substring of this message, so
    // the two texts must stay in step.
    if (out.probe.NeedSetup) return std::unexpected(ProbeFailure{kProbeNotVorna, Error("对方尚未初始化管理密码")});
    return out;
  }
  if (looksLikeVornaSession(data)) return std::unexpected(ProbeFailure{kProbeOldVersion, std::nullopt});
  return std::unexpected(ProbeFailure{kProbeNotVorna, std::nullopt});
}

std::expected<ProbeSuccess, RemoteFriendlyError> probeRemoteCandidates(const Context& ctx, const http::Client& client,
                                                                       const std::vector<RemoteAddress>& candidates) {
  std::vector<std::string> tried;
  bool notFound = false, notVorna = false, oldVersion = false, needsSetup = false;
  std::optional<Error> lastErr;
  // The default branch is reached only from the retry below, when the retry itself fails as a
  // request failure.
  auto note = [&](const ProbeFailure& f) {
    switch (f.kind) {
      case kProbeNotFound:
        notFound = true;
        break;
      case kProbeNotVorna:
        notVorna = true;
        if (f.text().find("尚未初始化") != std::string::npos) needsSetup = true;
        break;
      case kProbeOldVersion:
        oldVersion = true;
        break;
      default:
        lastErr = f.err;
        break;
    }
  };
  for (const auto& c : candidates) {
    // After cancellation, the flags and lastErr gathered so far decide the error.
    if (ctx.done()) break;
    auto r = probeRemoteOnce(ctx, client, c);
    if (r) return *r;
    // Every probed address, including the retry, goes into the Detail of a network error.
    tried.push_back(c.BaseURL + c.AdminPath);
    const ProbeFailure& f = r.error();
    if (f.kind != kProbeRequestFailed) {
      note(f);
      continue;
    }
    lastErr = f.err;
    if (!f.err || classifyRemoteDialError(&*f.err) != kDialProtocol) continue;
    // The port speaks the other protocol: try it once more with that scheme.
    RemoteAddress other = c;
    other.Scheme = c.Scheme == "http" ? "https" : "http";
    other.BaseURL = other.Scheme + "://" + c.HostPort;
    tried.push_back(other.BaseURL + other.AdminPath);
    auto r2 = probeRemoteOnce(ctx, client, other);
    if (r2) return *r2;
    // Once the context is done, the retry's failure may stem from the cancellation; only a
    // transport error is kept from it.
    if (ctx.done()) {
      if (r2.error().kind == kProbeRequestFailed) lastErr = r2.error().err;
      continue;
    }
    note(r2.error());
  }
  RemoteFriendlyError fe;
  fe.Status = 502;
  // needsSetup is checked first because it also sets notVorna. After it, answer-level conclusions
  // take precedence over any transport error: one candidate giving 404 and another giving HTML
  // yields the not-this-service title.
  if (needsSetup) {
    fe.Title = "对方还没有设置管理密码";
    fe.Hints = {"请先在对方设备上完成首次初始化，设置管理密码后再来连接"};
  } else if (oldVersion) {
    fe.Title = "对方版本过低，不支持远程接入";
    fe.Hints = {fmt::format("请先把对方升级到 v{} 或更高版本", core::kProgramVersion)};
  } else if (notVorna) {
    fe.Title = "这个地址上不是 Vorna";
    fe.Hints = {"请确认地址填的是对方 Vorna 的管理地址，而不是别的服务"};
  } else if (notFound) {
    fe.Title = "没有在这个地址上找到 Vorna 管理入口";
    fe.Hints = {"请检查端口号是否正确", "如果对方改过后台路径，请把完整路径一起填上"};
  } else {
    // No answer-level conclusion was reached, so the last transport error is classified. Without
    // one (no candidates, or cancelled before the first probe), the result is the generic title
    // with an empty Detail.
    return std::unexpected(friendlyRemoteError(lastErr ? &*lastErr : nullptr, tried));
  }
  return std::unexpected(fe);
}

}  // namespace vorna::proxy::link
