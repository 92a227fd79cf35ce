/*
 * Implements the registry client: anonymous bearer-token authentication, manifest digest lookup
 * and paged tag listing. It also builds the list of update sources and maps registry failures to
 * user-facing codes and messages. fetchOnce sends a single GET; on a 401 with a bearer challenge,
 * fetch gets a token from token, which serves it from the mutex-guarded tokens_ map or requests it
 * from the challenge's realm and stores it. manifestDigest and listTags build v2 URLs and both go
 * through fetch. The one http client is shared by all calls and takes its proxy from the daemon
 * configuration.
 */
#include "docker/registry_client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "docker/daemon_config.h"
#include "docker/errors.h"
#include "http/client.h"
#include "http/url.h"

namespace vorna::docker {

namespace {

// Accept list for manifest requests, so the registry may answer with a manifest list, an OCI
// index, a single manifest in either format, or a legacy signed manifest.
constexpr const char* kManifestAccept =
    "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
// Tags are requested 1000 per page, and listTags fetches at most three pages per call.
constexpr int kTagPageSize = 1000;
constexpr int kMaxTagPages = 3;

// Registry requests follow the proxies of the engine host's daemon
// configuration only; without one they go direct.
Result<std::string> daemonProxyOnly(const std::string& path, const std::string& url) {
  // Every dead end returns an empty string, which means a direct connection: an unparsable URL, an
  // unreadable config, a host on the no-proxy list or no usable proxy. The Result never carries an
  // error.
  auto u = http::URL::parse(url);
  if (!u) return std::string();
  auto cfg = readDockerDaemonConfig(path);
  if (!cfg) return std::string();
  DaemonProxies p = dockerDaemonProxyConfig(cfg->config);
  if (!p.noProxy.empty() && dockerNoProxyMatches(p.noProxy, u->hostname())) return std::string();
  // https URLs prefer httpsProxy and fall back to httpProxy, and http URLs do the reverse.
  std::string chosen = u->scheme == "https" ? (!p.httpsProxy.empty() ? p.httpsProxy : p.httpProxy)
                                            : (!p.httpProxy.empty() ? p.httpProxy : p.httpsProxy);
  if (chosen.empty()) return std::string();
  auto n = normalizeDockerProxyURL(chosen);
  // The normalized proxy is used only when it is non-empty and itself parses as a URL.
  if (n && !n->empty() && http::URL::parse(*n)) return *n;
  return std::string();
}

std::string trimRightSlash(std::string_view s) { return trimRight(s, "/"); }

}  // namespace

RegistryError RegistryError::http(int status, std::string message) {
  RegistryError e;
  e.type = Type::kHTTP;
  e.status = status;
  e.message = std::move(message);
  return e;
}

// canceled and deadline are set by matching the context error's message. A cause of
// http::kCanceledKind also sets canceled, so cancellation from either source is recorded.
RegistryError RegistryError::transport(Error cause, const Context& ctx) {
  RegistryError e;
  e.type = Type::kTransport;
  if (auto why = ctx.err()) {
    e.canceled = why->message() == Context::kCanceled;
    e.deadline = why->message() == Context::kDeadlineExceeded;
  }
  if (cause.is(http::kCanceledKind)) e.canceled = true;
  e.cause = std::move(cause);
  return e;
}

// For non-HTTP errors the cause's text wins; the context's deadline or cancel text is used only
// when the cause has no message.
std::string RegistryError::text() const {
  if (type == Type::kHTTP) {
    if (trimSpace(message).empty()) return fmt::format("registry HTTP {}", status);
    return fmt::format("registry HTTP {}: {}", status, message);
  }
  if (deadline && cause.message().empty()) return Context::kDeadlineExceeded;
  if (canceled && cause.message().empty()) return Context::kCanceled;
  return cause.message();
}

// The proxy callback captures the resolved config path by value and reads the daemon configuration
// again on each call. Because there is only one http client, every request of this RegistryClient
// shares its connections.
RegistryClient::RegistryClient(RegistryClientOptions opts) {
  http::TransportOptions t;
  t.connectTimeout = opts.connectTimeout;
  t.responseHeaderTimeout = opts.responseHeaderTimeout;
  t.idleConnTimeout = std::chrono::seconds(30);
  std::string path = dockerDaemonConfigPath(opts.daemonConfig);
  t.proxy = [path](const std::string& url) { return daemonProxyOnly(path, url); };
  http::ClientOptions c;
  c.timeout = opts.timeout;
  c.maxBodyBytes = int64_t(kMaxRegistryBody);
  c.truncateBody = true;
  http_ = std::make_unique<http::Client>(std::move(t), c);
}

RegistryClient::~RegistryClient() = default;

// Joins realm, service and scope with NUL separators so that different triples cannot collide;
// ("a","bc","") and ("ab","c","") give different keys.
std::string RegistryClient::tokenKey(const AuthChallenge& c) {
  std::string k = c.realm;
  k.push_back('\0');
  k += c.service;
  k.push_back('\0');
  k += c.scope;
  return k;
}

void RegistryClient::forgetToken(const AuthChallenge& challenge) {
  std::lock_guard lk(mu_);
  tokens_.erase(tokenKey(challenge));
}

// Any status other than 200 becomes an error holding the shortened body and the WWW-Authenticate
// value, which fetch needs to parse a challenge. Only a 200 keeps the body.
RegistryResult<RegistryReply> RegistryClient::fetchOnce(const Context& ctx, const std::string& url,
                                                        const std::string& accept, const std::string& token) {
  http::ClientRequest req;
  req.url = url;
  if (!accept.empty()) req.headers.set("Accept", accept);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("User-Agent", std::string(kRegistryUserAgent));
  auto resp = http_->send(ctx, req);
  if (!resp) return std::unexpected(RegistryError::transport(resp.error(), ctx));
  RegistryReply reply;
  reply.headers = std::move(resp->headers);
  if (resp->status != 200) {
    auto e = RegistryError::http(resp->status, dockerUpdateShortBody(resp->body));
    e.authenticate = reply.headers.get("Www-Authenticate");
    return std::unexpected(std::move(e));
  }
  reply.body = std::move(resp->body);
  return reply;
}

RegistryResult<RegistryReply> RegistryClient::fetch(const Context& ctx, const std::string& url,
                                                    const std::string& accept) {
  // The first attempt carries no token. Any outcome other than an HTTP 401 is returned unchanged,
  // and so is a 401 whose header is not a bearer challenge with a realm.
  auto first = fetchOnce(ctx, url, accept, {});
  if (first || first.error().type != RegistryError::Type::kHTTP || first.error().status != 401) return first;
  auto challenge = parseDockerRegistryAuthChallenge(first.error().authenticate);
  if (!challenge) return first;
  // Whether a usable token was cached is checked before calling token, which would simply return
  // that token. The flag decides whether a second 401 earns a retry.
  bool cached = false;
  {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(tokenKey(*challenge));
    cached = it != tokens_.end() && !it->second.empty();
  }
  auto tok = token(ctx, *challenge);
  if (!tok) return std::unexpected(tok.error());
  auto again = fetchOnce(ctx, url, accept, *tok);
  // A cached token that the registry no longer takes is dropped and fetched
  // once more; a fresh token gets no second chance.
  if (!again && cached && again.error().type == RegistryError::Type::kHTTP && again.error().status == 401) {
    forgetToken(*challenge);
    tok = token(ctx, *challenge);
    if (!tok) return std::unexpected(tok.error());
    again = fetchOnce(ctx, url, accept, *tok);
  }
  return again;
}

// Returns a cached non-empty token for the same realm, service and scope. Otherwise it requests
// one from the realm URL, with service and scope added to that URL's query, and caches the trimmed
// result. The lock is not held during the request, so two threads may both fetch a token, and the
// later store wins.
RegistryResult<std::string> RegistryClient::token(const Context& ctx, const AuthChallenge& c) {
  const std::string key = tokenKey(c);
  {
    std::lock_guard lk(mu_);
    if (auto it = tokens_.find(key); it != tokens_.end() && !it->second.empty()) return it->second;
  }
  auto u = http::URL::parse(c.realm);
  // A realm without a scheme or host cannot be requested, so it is reported as a transport error.
  if (!u || u->scheme.empty() || u->host.empty())
    return std::unexpected(RegistryError::transport(Error("invalid token realm " + c.realm), ctx));
  http::Values q = u->query();
  if (!c.service.empty()) q.set("service", c.service);
  if (!c.scope.empty()) q.set("scope", c.scope);
  u->rawQuery = q.encode();
  http::ClientRequest req;
  req.url = u->string();
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", std::string(kRegistryUserAgent));
  auto resp = http_->send(ctx, req);
  if (!resp) return std::unexpected(RegistryError::transport(resp.error(), ctx));
  std::string body = std::move(resp->body);
  // The body is cut to kMaxTokenBody before it is used for either the error text or the JSON
  // parse.
  if (body.size() > kMaxTokenBody) body.resize(kMaxTokenBody);
  if (resp->status != 200) return std::unexpected(RegistryError::http(resp->status, dockerUpdateShortBody(body)));
  auto j = parseJSONBounded(body, 16, true);
  std::string tokenText, accessToken;
  // The reply must be a JSON object and both reads must succeed; otherwise the failure is reported
  // as an HTTP 200 error. The trimmed token is preferred, with access_token as the fallback.
  if (!j || !j->is_object() || !readString(*j, "token", tokenText) || !readString(*j, "access_token", accessToken))
    return std::unexpected(RegistryError::http(200, "令牌响应无法解析"));
  std::string tok = trimSpace(tokenText);
  if (tok.empty()) tok = trimSpace(accessToken);
  if (tok.empty()) return std::unexpected(RegistryError::http(200, "仓库未返回访问令牌"));
  // Only non-empty tokens are stored, which matches the non-empty check on lookup.
  std::lock_guard lk(mu_);
  tokens_[key] = tok;
  return tok;
}

RegistryResult<std::string> RegistryClient::manifestDigest(const Context& ctx, std::string_view base,
                                                           std::string_view repository, std::string_view reference) {
  // reference is path-escaped but repository is inserted as is, so a repository like a/b keeps its
  // slash in the path.
  std::string url = trimRightSlash(base) + "/v2/" + std::string(repository) + "/manifests/" + http::pathEscape(reference);
  auto reply = fetch(ctx, url, kManifestAccept);
  if (!reply) return std::unexpected(reply.error());
  // The digest comes from the Docker-Content-Digest header when it looks valid; otherwise it is
  // computed from the received body.
  return dockerRegistryManifestDigest(reply->body, reply->headers);
}

// Collects up to three pages of tags, each trimmed, non-empty and unique, in first-seen order. A
// failed fetch or unparsable body is an error on the first page; on a later page it ends the loop
// and returns the tags gathered so far.
RegistryResult<std::vector<std::string>> RegistryClient::listTags(const Context& ctx, std::string_view base,
                                                                  std::string_view repository, std::string_view last) {
  const std::string b = trimRightSlash(base);
  const std::string firstForm = b + "/v2/" + std::string(repository) + "/tags/list?n=" + std::to_string(kTagPageSize);
  std::string url = firstForm;
  // When last is given, the listing starts after that tag.
  if (std::string l = trimSpace(last); !l.empty()) url += "&last=" + http::queryEscape(l);
  std::vector<std::string> tags;
  std::vector<std::string> seen;  // kept sorted for lookups
  for (int page = 0; page < kMaxTagPages; page++) {
    auto reply = fetch(ctx, url, "application/json");
    if (!reply) {
      if (page == 0) return std::unexpected(reply.error());
      break;
    }
    auto j = parseJSONBounded(reply->body, 16, true);
    std::vector<std::string> pageTags;
    if (!j || !j->is_object() || !readStringList(*j, "tags", pageTags)) {
      if (page == 0) return std::unexpected(RegistryError::http(200, "标签列表无法解析"));
      break;
    }
    int added = 0;
    for (const auto& raw : pageTags) {
      std::string t = trimSpace(raw);
      if (t.empty()) continue;
      // A binary search over seen keeps duplicate checks logarithmic, while tags keeps the
      // registry's order.
      auto pos = std::lower_bound(seen.begin(), seen.end(), t);
      if (pos != seen.end() && *pos == t) continue;
      seen.insert(pos, t);
      tags.push_back(t);
      added++;
    }
    // Stops on a short page, meaning fewer than 1000 raw entries, or on a page that added nothing
    // new, which also ends a registry that repeats the same page.
    if (pageTags.size() < size_t(kTagPageSize) || added == 0) break;
    std::string next = dockerRegistryNextLink(reply->headers);
    // Without a Link header, the next page starts after the last collected tag, e.g. firstForm +
    // "&last=v1.2". tags is non-empty here because added was above zero.
    if (next.empty()) next = firstForm + "&last=" + http::queryEscape(tags.back());
    // A relative Link target is joined to the base, so "/v2/r/tags/list?..." becomes base +
    // "/v2/r/tags/list?...".
    if (!hasPrefix(next, "http://") && !hasPrefix(next, "https://")) next = b + "/" + trimLeft(next, "/");
    // A next URL equal to the current one would repeat the same request, so the listing ends.
    if (next == url) break;
    url = next;
  }
  return tags;
}

std::string dockerRegistryManifestDigest(std::string_view body, const http::Header& headers) {
  std::string d = trimSpace(headers.get("Docker-Content-Digest"));
  if (dockerDigestLooksValid(d)) return d;
  // The fallback digest is the SHA-256 of the received body, written as "sha256:" followed by the
  // hex digest.
  return "sha256:" + sha256Hex(body);
}

// After trimming, accepts only sha256 (in any letter case) followed by exactly 64 hex digits:
// "SHA256:" plus 64 hex characters passes, while a sha512 digest or 63 digits does not.
bool dockerDigestLooksValid(std::string_view text) {
  std::string t = trimSpace(text);
  auto colon = t.find(':');
  if (colon == std::string::npos) return false;
  if (!equalFold(t.substr(0, colon), "sha256")) return false;
  std::string_view hex = std::string_view(t).substr(colon + 1);
  if (hex.size() != 64) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Returns the target of the first entry with rel="next" (matched case-insensitively) across all
// Link values and their comma-separated entries. For example, </v2/r/tags/list?last=b&n=1000>;
// rel="next" gives /v2/r/tags/list?last=b&n=1000.
std::string dockerRegistryNextLink(const http::Header& headers) {
  for (const auto& value : headers.values("Link")) {
    for (const auto& piece : split(value, ",")) {
      std::string part = trimSpace(piece);
      if (!contains(toLower(part), "rel=\"next\"")) continue;
      auto lt = part.find('<');
      auto gt = part.find('>');
      if (lt == std::string::npos || gt == std::string::npos || lt > gt) continue;
      return part.substr(lt + 1, gt - lt - 1);
    }
  }
  return {};
}

std::optional<AuthChallenge> parseDockerRegistryAuthChallenge(std::string_view value) {
  std::string v = trimSpace(value);
  if (v.size() < 6 || !equalFold(v.substr(0, 6), "bearer")) return std::nullopt;
  AuthChallenge c;
  for (const auto& raw : split(trimSpace(v.substr(6)), ",")) {
    std::string piece = trimSpace(raw);
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string::npos) continue;
    std::string name = toLower(trimSpace(piece.substr(0, eq)));
    std::string val = trim(trimSpace(piece.substr(eq + 1)), "\"");
    if (name == "realm") c.realm = val;
    else if (name == "service") c.service = val;
    else if (name == "scope") c.scope = val;
  }
  if (c.realm.empty()) return std::nullopt;
  return c;
}

// Trims, turns line breaks into spaces and cuts to 200 bytes, so a body can be shown on one line.
std::string dockerUpdateShortBody(std::string_view body) {
  std::string s = trimSpace(body);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  if (s.size() > 200) s.resize(200);
  return s;
}

UpdateSourceSettings defaultUpdateSourceSettings() {
  UpdateSourceSettings s;
  s.builtinMirrors = {"https://mirror.gcr.io", "https://docker.m.daocloud.io", "https://docker.1ms.run"};
  s.officialURL = "https://registry-1.docker.io";
  return s;
}

std::string normalizeDockerUpdateSourceURL(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return t;
  if (t.find("://") == std::string::npos) t = "https://" + t;
  return trimRight(t, "/");
}

// add normalizes each base and drops empty ones and any base already listed, so the first label
// for a given base wins.
std::vector<UpdateSource> dockerUpdateSources(const UpdateSourceSettings& s) {
  std::vector<UpdateSource> out;
  auto add = [&](std::string label, const std::string& raw) {
    std::string base = normalizeDockerUpdateSourceURL(raw);
    if (base.empty()) return;
    for (const auto& o : out)
      if (o.Base == base) return;
    out.push_back({std::move(label), base});
  };
  for (const auto& m : s.builtinMirrors) add(m, m);
  // Daemon mirrors are added only when the configuration file exists; each is labelled with its
  // normalized base minus the scheme.
  if (auto cfg = readDockerDaemonConfig(dockerDaemonConfigPath(s.daemonConfig)); cfg && cfg->exists) {
    for (const auto& m : dockerDaemonMirrors(cfg->config)) {
      std::string base = normalizeDockerUpdateSourceURL(m);
      std::string shown = base;
      if (hasPrefix(shown, "https://")) shown = shown.substr(8);
      else if (hasPrefix(shown, "http://")) shown = shown.substr(7);
      add("Docker 守护进程镜像 " + shown, m);
    }
  }
  // The official URL is added last and is skipped if a mirror already has the same base.
  add("Docker Hub 官方", s.officialURL);
  return out;
}

// HTTP 404 maps to image_not_found and 401/403 to auth_failed. Other 4xx statuses use the body
// text, while 429 and 5xx use fixed texts. Transport errors become registry_unreachable through
// the message classifier. For the remaining kind, deadline is checked before canceled.
UpdateErrorClass classifyDockerUpdateError(const RegistryError& err) {
  if (err.type == RegistryError::Type::kHTTP) {
    std::string msg = trimSpace(sanitizeDockerLogText(err.message));
    int st = err.status;
    if (st == 404) return {"image_not_found", msg.empty() ? "仓库中不存在该镜像或标签" : msg};
    if (st == 401 || st == 403) return {"auth_failed", "仓库认证或权限不足：" + (msg.empty() ? std::string("仓库拒绝访问") : msg)};
    if (st == 429) return {"registry_error", "仓库限流（HTTP 429）"};
    if (st < 500) return {"registry_error", msg.empty() ? fmt::format("仓库返回 HTTP {}", st) : msg};
    return {"registry_error", fmt::format("仓库返回 HTTP {}", st)};
  }
  if (err.type == RegistryError::Type::kTransport) {
    Error e(err.text());
    return {"registry_unreachable", dockerUpdateTransportMessage(&e)};
  }
  if (err.deadline) return {"registry_unreachable", "连接仓库超时"};
  if (err.canceled) return {"user_canceled", "检测已取消"};
  Error e(err.text());
  return {"registry_error", dockerUpdateTransportMessage(&e)};
}

// Classifies by lowercase substring, checked in this order: DNS, timeout, refused, reset,
// certificate. The first match wins, so a message containing both "timeout" and "certificate" is
// reported as a timeout.
std::string dockerUpdateTransportMessage(const Error* err) {
  if (!err) return "仓库连接失败";
  std::string t = toLower(err->message());
  if (contains(t, "no such host") || contains(t, "resolve host") || contains(t, "could not resolve"))
    return "域名解析失败（DNS）";
  if (contains(t, "context deadline exceeded") || contains(t, "timeout") || contains(t, "timed out"))
    return "连接仓库超时";
  if (contains(t, "connection refused") || contains(t, "couldn't connect") || contains(t, "failed to connect"))
    return "连接被拒绝";
  if (contains(t, "connection reset") || contains(t, "eof") || contains(t, "empty reply")) return "连接被中断";
  if (contains(t, "certificate") || contains(t, "x509") || contains(t, "ssl")) return "HTTPS 证书校验失败";
  return "仓库连接失败";
}

}  // namespace vorna::docker
