/*
 * Carries out the client side of a takeover link. A browser of this instance sends a peer address
 * and password, and the code parses and probes the address, checks an HTTPS peer's certificate
 * against the stored pin, logs in with a key-pinned client, and builds a RemoteTarget holding the
 * peer's token and a forwarding proxy. Connect and reconnect store that target in the shared
 * session store, end any local admin session and set the takeover cookie, in that order. Later
 * requests carrying the cookie are looked up in the same store and served by the target's proxy.
 * Ping and reuse-reconnect ask the peer's session endpoint whether the token still works.
 */
#include "proxy/link/remote_link.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "core/request_info.h"
#include "core/store.h"
#include "http/cookie.h"
#include "proxy/link/link_api.h"

namespace vorna::proxy::link {
namespace {

// Upper bound, 64 KiB, on the reply body that the link client reads for a login or a session
// check.
constexpr int64_t kLoginBodyLimit = 65536;
// Budget for one whole connect or reconnect attempt, covering probe, certificate fetch and login
// together; it is applied as a timeout on the request's context.
constexpr auto kAttemptLimit = std::chrono::seconds(35);
// Deadline for the session check; that check runs on a background context, so this bound alone
// ends it.
constexpr auto kSessionCheckLimit = std::chrono::seconds(6);

// Packs the parts of a user-facing error; status is the HTTP code the failure is answered with,
// e.g. 401 for a wrong password or 502 for a peer reply that cannot be read.
RemoteFriendlyError friendly(std::string title, std::vector<std::string> hints, std::string detail, int status) {
  RemoteFriendlyError fe;
  fe.Title = std::move(title);
  fe.Hints = std::move(hints);
  fe.Detail = std::move(detail);
  fe.Status = status;
  return fe;
}

// Method gate for the link endpoints. A match marks the reply no-store so tokens and target
// details are not cached. A mismatch answers 405 with an Allow header naming the one accepted
// method, and the caller must return on false.
bool methodIs(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) {
    w.header().set("Cache-Control", "no-store");
    return true;
  }
  w.header().set("Allow", method);
  core::jsonError(w, "方法不允许", 405);
  return false;
}

// The reply body of a link login, decoded as a typed envelope would be.
Result<std::pair<Json, RemoteLoginResult>> decodeLoginEnvelope(const std::string& body) {
  // Only the first JSON value in the body is read; a present, non-null field of the wrong type
  // fails the whole decode, while missing or null fields keep their defaults.
  auto env = parseFirstJSON(body);
  if (!env) return fail(env.error());
  if (!env->is_object()) return fail("json: cannot unmarshal " + jsonTypeName(*env) + " into the reply envelope");
  RemoteLoginResult out;
  // code and msg are only type-checked here; loginRemote reads their values from the raw envelope
  // returned as the pair's first element.
  if (auto it = env->find("code"); it != env->end() && !it->is_null() && !it->is_number_integer())
    return fail("json: cannot unmarshal " + jsonTypeName(*it) + " into reply field code of type int");
  if (auto it = env->find("msg"); it != env->end() && !it->is_null() && !it->is_string())
    return fail("json: cannot unmarshal " + jsonTypeName(*it) + " into reply field msg of type string");
  // A null or absent data leaves every result field empty, which loginRemote later reports as a
  // missing token.
  if (auto it = env->find("data"); it != env->end() && !it->is_null()) {
    if (!it->is_object())
      return fail("json: cannot unmarshal " + jsonTypeName(*it) + " into reply field data");
    for (const char* k : {"token", "admin_path", "version"}) {
      auto f = it->find(k);
      if (f == it->end() || f->is_null()) continue;
      // A wrong type fails the decode, e.g. {"token":5} becomes an unrecognised-reply failure with
      // status 502.
      if (!f->is_string())
        return fail(fmt::format("json: cannot unmarshal {} into reply field data.{} of type string",
                                jsonTypeName(*f), k));
      std::string v = *f;
      if (std::string_view(k) == "token") out.token = v;
      else if (std::string_view(k) == "admin_path") out.admin_path = v;
      else out.version = v;
    }
    if (auto f = it->find("protocol"); f != it->end() && !f->is_null()) {
      // is_number_integer is false for a float, so a protocol of 1.0 is refused as well.
      if (!f->is_number_integer())
        return fail("json: cannot unmarshal " + jsonTypeName(*f) + " into reply field data.protocol of type int");
      out.protocol = *f;
    }
  }
  return std::make_pair(*env, out);
}

}  // namespace

// Builds a new client on every call. An empty pin leaves the transport unpinned, which is the case
// for plain-HTTP peers, whose establishRemote passes no key.
std::shared_ptr<http::Client> remoteHTTPClient(const std::string& spkiPin) {
  http::TransportOptions t = remoteTransportOptions();
  if (!spkiPin.empty()) t.pinnedPublicKey = "sha256//" + spkiPin;
  http::ClientOptions c;
  // Per-request limit of 12 s; any shorter deadline on the caller's context still applies.
  c.timeout = std::chrono::seconds(12);
  // A redirect is returned as the reply and judged by its status and body: a 302 with an empty
  // body fails to decode, and a 302 carrying JSON fails as "HTTP 302".
  c.followRedirects = false;
  c.maxBodyBytes = kLoginBodyLimit;
  c.truncateBody = true;
  return std::make_shared<http::Client>(t, c);
}

// Checks run in a fixed order: transport failure, then an undecodable body, then status 401, then
// any non-200 status or non-zero code, then a missing token. Only the first two and the 401 carry
// a friendly error.
std::expected<RemoteLoginResult, RemoteFailure> loginRemote(const Context& ctx, const http::Client& client,
                                                            const std::string& password,
                                                            const RemoteAddress& candidate) {
  Json body = Json::object();
  body["client_name"] = "Vorna Desktop";
  body["client_version"] = core::kProgramVersion;
  body["password"] = password;
  http::ClientRequest req;
  req.method = "POST";
  req.url = peerURL(candidate.BaseURL, candidate.AdminPath + "/api/link/login");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", remoteUserAgent());
  // The compact dump escapes quotes in the password, e.g. pw "x" is sent as "pw \"x\"".
  req.body = dumpCompact(body);
  auto resp = client.send(ctx, req);
  if (!resp)
    return std::unexpected(RemoteFailure::of(
        friendly("连接到对方时中断了", {"请检查网络是否稳定，或稍后重试"}, resp.error().message(), 502)));
  // Decoding comes before the status check, so a 401 with an HTML body is reported as an
  // unrecognised reply rather than a wrong password.
  auto env = decodeLoginEnvelope(resp->body);
  if (!env)
    return std::unexpected(RemoteFailure::of(friendly(
        "对方的响应无法识别", {"请确认这个地址确实是 Vorna 的管理后台"}, env.error().message(), 502)));
  // A 401 is answered with the fixed wrong-password error; the peer's own msg is ignored.
  if (resp->status == 401)
    return std::unexpected(
        RemoteFailure::of(friendly("密码错误", {"请确认输入的是对方设备的管理密码", "注意区分大小写"}, "", 401)));
  const Json& e = env->first;
  int64_t code = 0;
  // An absent or non-integer code counts as 0, so a 200 whose data holds a token succeeds even
  // without a code.
  if (auto it = e.find("code"); it != e.end() && it->is_number_integer()) code = *it;
  // E.g. a 429 with msg " busy " yields the trimmed text, and a 403 with an empty msg yields the
  // formatted message with 403.
  if (resp->status != 200 || code != 0) {
    std::string msg;
    if (auto it = e.find("msg"); it != e.end() && it->is_string()) msg = trimSpace(it->get<std::string>());
    if (msg.empty()) msg = fmt::format("登录失败（HTTP {}）", resp->status);
    return std::unexpected(RemoteFailure::plain(msg));
  }
  if (env->second.token.empty()) return std::unexpected(RemoteFailure::plain("对方没有返回访问令牌"));
  return env->second;
}

// The pins file is the option's path when given, otherwise a file in the host's data directory;
// the session store uses the monotonic clock, and it is registered with the host's hourly sweep.
RemoteLink::RemoteLink(core::Host& host, RemoteLinkOptions opts)
    : host_(host),
      opts_(std::move(opts)),
      sessions_(std::make_shared<RemoteSessionStore>(opts_.monoNow)),
      pins_(!opts_.pinsPath.empty() ? opts_.pinsPath : host.data().file(kPeerPinsFileName), opts_.wallNow) {
  host.sweepHourly(sessions_);
}

std::expected<std::shared_ptr<RemoteTarget>, RemoteFailure> RemoteLink::establishRemote(const Context& ctx,
                                                                                       const std::string& address,
                                                                                       const std::string& password) {
  // A parse failure is answered with 400 and hints showing both accepted address forms; the
  // parser's own message goes into the detail.
  auto candidates = parseRemoteCandidates(address);
  if (!candidates)
    return std::unexpected(RemoteFailure::of(
        friendly("地址格式不对", {"请填写 IP 加端口（如 192.168.1.5:19188），或完整的网址（如 https://nas.example.com:19188）"},
                 candidates.error().message(), 400)));
  // The probe chooses one candidate that answered; its error is already a friendly error and is
  // passed through unchanged.
  auto probe = probeRemoteCandidates(ctx, *remoteProbeClient(), *candidates);
  if (!probe) return std::unexpected(RemoteFailure::of(probe.error()));
  RemoteAddress cand = probe->candidate;

  // An HTTPS peer must present the certificate it had at the first link, and
  // the login (which carries the password) is pinned to that certificate's key.
  std::string spki;
  // Set only for https candidates, so only HTTPS peers ever get a pin recorded.
  std::optional<PeerCertificate> cert;
  if (cand.Scheme == "https") {
    // The certificate is read over a separate connection with a 5 s limit, before any password
    // leaves this instance.
    auto c = fetchPeerCertificate(ctx, cand.HostPort, std::chrono::seconds(5));
    if (!c) return std::unexpected(RemoteFailure::of(friendlyRemoteError(&c.error(), {cand.BaseURL + cand.AdminPath})));
    // Pins are keyed by base URL. With no stored pin, this is the first contact and the
    // certificate is accepted; with a differing certificate hash, the link is refused before
    // login.
    if (auto pin = pins_.get(cand.BaseURL); pin && pin->certSHA256 != c->certSHA256) {
      log::printf("[remote] 拒绝连接 {}：证书与首次连接时记录的不同", cand.BaseURL);
      return std::unexpected(RemoteFailure::of(friendly(
          "对方的证书已变更，已拒绝连接",
          {"对方可能重新生成了证书（例如删除了 tls 目录或重新安装），也可能有人在冒充对方，因此没有发送密码",
           fmt::format("请在对方设备上确认后，删除本机数据目录中 {} 里该地址的记录，再重新连接", kPeerPinsFileName)},
          fmt::format("地址：{}\n记录的证书 SHA-256：{}\n当前的证书 SHA-256：{}", cand.BaseURL, pin->certSHA256,
                      c->certSHA256),
          502)));
    }
    // The login client is pinned to the public key just fetched, so a peer that changes keys
    // between the fetch and the login fails the handshake.
    spki = c->spkiSHA256;
    cert = *c;
  }

  auto login = loginRemote(ctx, *remoteHTTPClient(spki), password, cand);
  if (!login) return std::unexpected(login.error());
  // A non-empty admin_path from the login replaces the probed path only after checkedPeerAdminPath
  // accepts it; an empty one keeps the probed path.
  if (!login->admin_path.empty()) {
    auto path = checkedPeerAdminPath(login->admin_path);
    if (!path)
      return std::unexpected(RemoteFailure::of(friendly("对方的响应无法识别", {"请确认这个地址确实是 Vorna 的管理后台"},
                                                        "admin_path: " + path.error().message(), 502)));
    cand.AdminPath = std::move(*path);
  }

  auto target = std::make_shared<RemoteTarget>();
  target->InstanceID = probe->probe.InstanceID;
  target->Address = cand.BaseURL;
  target->AdminPath = cand.AdminPath;
  target->Version = login->version;
  target->Protocol = login->protocol;
  target->ConnectedAt = opts_.wallNow();
  target->token = login->token;
  target->spkiPin = spki;
  // The proxy is built last, after the token and the pin are already set on the target it
  // receives.
  target->proxy = newRemoteProxy(cand, *target);

  // A pin is written only after a successful login and only when the address has none yet; a
  // failed save is logged and the link still succeeds.
  if (cert && !pins_.get(cand.BaseURL)) {
    PeerPin pin;
    pin.address = cand.BaseURL;
    pin.instanceID = probe->probe.InstanceID;
    pin.certSHA256 = cert->certSHA256;
    pin.spkiSHA256 = cert->spkiSHA256;
    if (auto st = pins_.remember(pin); !st)
      log::printf("[remote] 保存对方证书记录失败 {}: {}", cand.BaseURL, st.error().message());
  }
  return target;
}

// Sends a GET to the peer's session endpoint with the target's bearer token, using the same key
// pin as the login.
std::pair<bool, std::string> RemoteLink::probeRemoteSession(const RemoteTarget* target) {
  if (!target) return {false, "接管会话已失效"};
  http::ClientRequest req;
  req.method = "GET";
  req.url = peerURL(target->Address, target->AdminPath + "/api/link/session");
  req.headers.set("Authorization", "Bearer " + target->token);
  req.headers.set("User-Agent", remoteUserAgent());
  // Uses its own background context, so the check does not depend on the browser request that
  // triggered it.
  Context ctx = Context::background().withTimeout(kSessionCheckLimit);
  auto client = remoteHTTPClient(target->spkiPin);
  // The sink stops reading at the first chunk; only the status matters and the body is discarded.
  auto resp = client->sendStreaming(ctx, req, [](http::ClientResponse&) -> Result<http::BodySink> {
    return http::BodySink([](std::string_view) -> Status { return std::unexpected(http::stopReading()); });
  });
  if (!resp) {
    // Errors from a malformed URL or scheme are returned with their raw message; other transport
    // errors are mapped to a friendly title, such as the closed-port message.
    if (contains(resp.error().message(), "parse ") || contains(resp.error().message(), "unsupported protocol"))
      return {false, "无法访问远端：" + resp.error().message()};
    return {false, friendlyRemoteError(&resp.error(), {}).Title};
  }
  if (resp->status == 200) return {true, ""};
  // Both refusals produce the message containing 失效, which the ping and reconnect handlers test
  // for to tell an invalid token from an unreachable peer.
  if (resp->status == 401 || resp->status == 403) return {false, "远端会话已失效（远端可能已重启），请重新输入管理密码"};
  return {false, fmt::format("远端返回 HTTP {}", resp->status)};
}

const std::string& RemoteLink::cookieName() const { return host_.cookies().remoteSession(); }

// Takes the first cookie of that name; with no cookie the token is empty, and an empty token finds
// no session in the store.
std::string RemoteLink::remoteToken(const http::Request& r) const {
  auto found = http::readCookies(r.header, cookieName());
  return found.empty() ? std::string() : std::move(found.front().value);
}

std::shared_ptr<const RemoteTarget> RemoteLink::remoteTargetFor(const http::Request& r) {
  return sessions_->Get(remoteToken(r));
}

// Checks only that the cookie is present, whether or not its token still names a session.
bool RemoteLink::isTakeoverSession(const http::Request& r) const {
  return !http::readCookies(r.header, cookieName()).empty();
}

// A seven-day (604800 s), HttpOnly, SameSite=Strict cookie for the whole site, marked Secure only
// when the request itself is secure.
void RemoteLink::setRemoteCookie(http::ResponseWriter& w, const http::Request& r, const std::string& token) const {
  http::Cookie c;
  c.name = cookieName();
  c.value = token;
  c.path.assign(1, '/');  // operator=("/") trips a g++ 12 -Wstringop-overflow false positive
  c.maxAge = 604800;
  c.httpOnly = true;
  c.secure = core::isSecureRequest(r);
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
}

// A negative maxAge deletes the cookie; name, path and attributes match the ones setRemoteCookie
// uses, so the browser drops that same cookie.
void RemoteLink::clearRemoteCookie(http::ResponseWriter& w, const http::Request& r) const {
  http::Cookie c;
  c.name = cookieName();
  c.path.assign(1, '/');  // operator=("/") trips a g++ 12 -Wstringop-overflow false positive
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = core::isSecureRequest(r);
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
}

// A friendly failure carries its own status; a plain message is answered 401 when it mentions the
// password (the substring 密码) and 502 otherwise.
void RemoteLink::answerFailure(http::ResponseWriter& w, const RemoteFailure& f) {
  if (f.friendly) return jsonRemoteError(w, &*f.friendly);
  core::jsonError(w, f.message, contains(f.message, "密码") ? 401 : 502);
}

void RemoteLink::handleRemoteConnect(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  std::string ip = core::clientIP(r);
  // The rate limit is charged before the body is read, keyed by client IP under a "remote:"
  // prefix.
  if (!host_.loginRate().Allow("remote:" + ip)) return core::jsonError(w, "请求过于频繁，请稍后再试", 429);
  // Only the address and password keys are accepted; an extra key fails with 400.
  auto body = decodeLinkBody(r, {"address", "password"});
  if (!body) return core::replyBodyError(w, body.error(), "请求格式错误");
  std::string address, password;
  if (!readString(*body, "address", address) || !readString(*body, "password", password))
    return core::jsonError(w, "请求格式错误", 400);
  // A whitespace-only password is rejected here, but connect sends a non-blank password untrimmed,
  // unlike reconnect.
  if (trimSpace(password).empty()) return core::jsonError(w, "请输入对方的管理密码", 400);
  auto target = establishRemote(r.ctx.withTimeout(kAttemptLimit), address, password);
  if (!target) return answerFailure(w, target.error());
  // The session is bound to the client IP, which the store uses for its per-client bound.
  auto token = sessions_->Create(*target, ip);
  if (!token) return core::jsonError(w, "会话创建失败", 500);
  // The peer's pages run on this origin from now on: they must not find a
  // local admin session to act with. Coming back needs a local login.
  host_.endAdminSession(w, r);
  setRemoteCookie(w, r, *token);
  log::printf("[remote] 已连接 {}（{}）ip={}", (*target)->Address, linkClientLabel((*target)->Version), ip);
  core::jsonOK(w, (*target)->toJson());
}

// Always deletes the request's session, if any, and clears the cookie, so a call without a cookie
// still returns a clearing Set-Cookie.
void RemoteLink::handleRemoteDisconnect(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  sessions_->Delete(remoteToken(r));
  clearRemoteCookie(w, r);
  core::jsonOK(w);
}

void RemoteLink::handleRemoteStatus(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto t = remoteTargetFor(r);
  Json data = Json::object();
  // When the cookie names no live session, the remote field is null rather than absent.
  data["remote"] = t ? t->toJson() : Json(nullptr);
  core::jsonOK(w, data);
}

// Always answers 200 and puts the verdict in the data: no_session without a target, token_invalid
// when the check's message contains 失效, and unreachable otherwise.
void RemoteLink::handleRemotePing(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto t = remoteTargetFor(r);
  Json data = Json::object();
  if (!t) {
    data["ok"] = false;
    data["reason"] = "no_session";
    data["message"] = "接管会话已失效";
    return core::jsonOK(w, data);
  }
  auto [ok, message] = probeRemoteSession(t.get());
  data["ok"] = ok;
  data["reason"] = ok ? "" : (contains(message, "失效") ? "token_invalid" : "unreachable");
  data["message"] = message;
  data["address"] = t->Address;
  core::jsonOK(w, data);
}

// A non-empty password makes a fresh link, with the address defaulting to the current target's. An
// empty password reuses the current session after a live session check.
void RemoteLink::handleRemoteReconnect(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeLinkBody(r, {"address", "password"});
  if (!body) return core::replyBodyError(w, body.error(), "请求格式错误");
  std::string address, password;
  if (!readString(*body, "address", address) || !readString(*body, "password", password))
    return core::jsonError(w, "请求格式错误", 400);
  address = trimSpace(address);
  password = trimSpace(password);
  auto current = remoteTargetFor(r);
  if (!password.empty()) {
    std::string ip = core::clientIP(r);
    if (address.empty() && current) address = current->Address;
    if (address.empty()) return core::jsonError(w, "请填写远端地址", 400);
    // A password attempt costs a token of the same bucket as a connect.
    if (!host_.loginRate().Allow("remote:" + ip)) return core::jsonError(w, "请求过于频繁，请稍后再试", 429);
    auto target = establishRemote(r.ctx.withTimeout(kAttemptLimit), address, password);
    if (!target) return answerFailure(w, target.error());
    auto token = sessions_->Create(*target, ip);
    if (!token) return core::jsonError(w, "会话创建失败", 500);
    host_.endAdminSession(w, r);
    setRemoteCookie(w, r, *token);
    // r still carries the old cookie, so this deletes the session being replaced, after the new
    // one exists and its cookie is set.
    if (isTakeoverSession(r)) sessions_->Delete(remoteToken(r));
    log::printf("[remote] 已重新连接 {}（{}）", (*target)->Address, linkClientLabel((*target)->Version));
    Json data = Json::object();
    data["ok"] = true;
    data["reused"] = false;
    data["address"] = (*target)->Address;
    data["admin_path"] = (*target)->AdminPath;
    data["version"] = (*target)->Version;
    return core::jsonOK(w, data);
  }
  // The reuse path requires a current session; a failed check maps to 401 for an invalid token and
  // 502 otherwise.
  if (!current) return core::jsonError(w, "接管会话已失效，请重新输入远端管理密码", 401);
  auto [ok, message] = probeRemoteSession(current.get());
  if (!ok) return core::jsonError(w, message, contains(message, "失效") ? 401 : 502);
  Json data = Json::object();
  data["ok"] = true;
  data["reused"] = true;
  data["address"] = current->Address;
  data["admin_path"] = current->AdminPath;
  data["version"] = current->Version;
  core::jsonOK(w, data);
}

// Any takeover cookie makes this answer the request: either it is forwarded, or it gets the
// disconnected reply, even at the site root.
bool RemoteLink::remoteDispatch(http::ResponseWriter& w, http::Request& r) {
  // Asked on every request: the cookie is looked for once.
  auto found = http::readCookies(r.header, cookieName());
  if (found.empty()) return false;
  // A session whose target has no proxy is treated like an unknown token.
  if (auto t = sessions_->Get(found.front().value); t && t->proxy) {
    t->proxy->serve(w, r);
    return true;
  }
  writeRemoteDisconnected(w);
  return true;
}

// Unlike remoteDispatch, this returns false whenever there is no live link, so the caller handles
// the request locally.
bool RemoteLink::remoteForwardIfLinked(http::ResponseWriter& w, http::Request& r) {
  auto t = remoteTargetFor(r);
  if (!t || !t->proxy) return false;
  t->proxy->serve(w, r);
  return true;
}

}  // namespace vorna::proxy::link
