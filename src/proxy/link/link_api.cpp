/*
 * Implements the peer side of the link protocol: a password login that issues a link-kind session
 * token, a logout that deletes a bearer token, and a session check, plus the shared helpers for
 * the User-Agent, log labels and small JSON bodies. Login passes the per-address rate limit and
 * the server's lock-out guard before it reads the body, and both the login and the session replies
 * carry the same instance details from addLinkInfo.
 */
#include "proxy/link/link_api.h"

#include "base/log.h"
#include "base/strings.h"
#include "core/identity.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "core/request_info.h"
#include "core/store.h"

namespace vorna::proxy::link {

std::string remoteUserAgent() { return fmt::format("Vorna-Remote/{}", core::kProgramVersion); }

// Each rune is decoded in turn; C0, DEL and C1 controls are skipped, and the loop stops once the
// output reaches 64 bytes after appending a whole rune, so 63 ASCII bytes followed by a three-byte
// character yield 66 bytes.
std::string linkClientLabel(std::string_view text) {
  std::string s = trimSpace(text);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = decodeRune(s, i);
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) continue;
    appendRune(out, r);
    if (out.size() >= 64) break;
  }
  return out;
}

Result<Json> decodeLinkBody(http::Request& r, std::initializer_list<std::string_view> known) {
  return core::readJSONBody(
      r, {.limit = kLinkBodyLimit, .strict = false, .nullIsEmpty = true, .known = known, .stringMembers = true});
}

namespace {

void addLinkInfo(Json& data, core::Host& s) {
  data["protocol"] = kLinkProtocol;
  data["version"] = core::kProgramVersion;
  data["instance_id"] = s.identity().ID();
  data["admin_path"] = s.adminBasePath();
}

}  // namespace

// Checks run before the body is read: method, configured password, the rate limit keyed "link:"
// plus client IP, then the lock-out guard. A wrong password counts against the IP and a right one
// clears its count; neither password nor token is logged, and client strings pass through
// linkClientLabel first.
void handleLinkLogin(core::Host& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    return core::jsonError(w, "方法不允许", 405);
  }
  w.header().set("Cache-Control", "no-store");
  core::Store& store = s.store();
  if (!store.HasPassword()) return core::jsonError(w, "尚未初始化管理密码", 403);
  std::string ip = core::clientIP(r);
  if (!s.loginRate().Allow("link:" + ip)) return core::jsonError(w, "请求过于频繁，请稍后再试", 429);
  if (auto lock = s.guard().Locked(ip); lock.locked) return core::jsonError(w, lock.message(), 429);
  auto body = decodeLinkBody(r, {"password", "client_name", "client_version"});
  if (!body) return core::replyBodyError(w, body.error(), "请求格式错误");
  std::string password, clientName, clientVersion;
  if (!readString(*body, "password", password) || !readString(*body, "client_name", clientName) ||
      !readString(*body, "client_version", clientVersion))
    return core::jsonError(w, "请求格式错误", 400);
  if (password.empty()) return core::jsonError(w, "请输入管理密码", 400);
  if (!store.VerifyPassword(password)) {
    s.guard().Fail(ip);
    log::printf("[link] 远程登录失败 ip={} client={}", ip, quote(linkClientLabel(clientName)));
    return core::jsonError(w, "密码错误", 401);
  }
  s.guard().Success(ip);
  auto token = s.sessions().CreateKind(core::kSessionKindLink);
  if (!token) return core::jsonError(w, "会话创建失败", 500);
  log::printf("[link] 远程登录成功 ip={} client={} version={}", ip, quote(linkClientLabel(clientName)),
              quote(linkClientLabel(clientVersion)));
  Json data = Json::object();
  data["token"] = *token;
  data["expires_in"] = kLinkTokenLifetimeSeconds;
  addLinkInfo(data, s);
  core::jsonOK(w, data);
}

void handleLinkLogout(core::Host& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    return core::jsonError(w, "方法不允许", 405);
  }
  w.header().set("Cache-Control", "no-store");
  // The presented token is deleted without checking that it exists, so an unknown token still gets
  // a success reply.
  std::string token = core::bearerToken(r.header.get("Authorization"));
  if (token.empty()) return core::jsonError(w, "缺少访问令牌", 401);
  s.sessions().Delete(token);
  core::jsonOK(w);
}

void handleLinkSession(core::Host& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    w.header().set("Allow", "GET");
    return core::jsonError(w, "方法不允许", 405);
  }
  w.header().set("Cache-Control", "no-store");
  std::string token = core::bearerToken(r.header.get("Authorization"));
  // An empty and an unknown token get the same 401, so the reply does not tell the two apart.
  if (token.empty() || !s.sessions().Valid(token)) return core::jsonError(w, "未授权", 401);
  Json data = Json::object();
  data["logged_in"] = true;
  addLinkInfo(data, s);
  core::jsonOK(w, data);
}

}  // namespace vorna::proxy::link
