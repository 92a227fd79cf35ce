/*
 * Registers the admin API rows for share links and hosted web sites and implements their handlers.
 * Each handler reads its JSON body through readBody, checks the members, calls the store operation
 * from the shares or websites code, and answers with core::jsonOK or core::jsonError. The
 * registration functions capture a raw pointer to the host in every lambda, so the host must
 * outlive the API table. The handlers share no state beyond the host's store: reads go through a
 * snapshot, and writes go through the store's mutating calls.
 */
#include "sharing/admin_api.h"

#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "proxy/backend_proxy.h"
#include "sharing/shares.h"
#include "sharing/websites.h"

namespace vorna::sharing {
namespace {

// This limit is passed to the JSON reader, so a body over 1 << 20 = 1,048,576 bytes makes readBody
// fail and the handler answer 400.
constexpr size_t kBodyLimit = 1 << 20;
// This is the one message for every malformed body or member, and it always goes out with status
// 400.
constexpr const char* kBadRequest = "请求格式错误";

// Every handler with a body reads it through here, so all of them share the same size limit and
// the same nullIsEmpty rule.
Result<Json> readBody(http::Request& r) {
  core::JSONBodyRules rules;
  rules.limit = kBodyLimit;
  rules.nullIsEmpty = true;
  return core::readJSONBody(r, rules);
}

// The share is taken by value, and its password hash and salt are blanked before serializing, so
// the upsert reply never carries them.
Json shareReply(Share s) {
  s.PasswordHash.clear();
  s.PasswordSalt.clear();
  return shareToJson(s);
}

// The token of "/shares/<token>/toggle" and "/shares/<token>".
std::string tokenParam(const core::APICall& call) { return call.param; }

// Lists the shares of one store snapshot as {"shares": [...]}, each converted by shareToJson.
void apiListShares(http::ResponseWriter& w, core::Host& h) {
  Json list = Json::array();
  for (auto& s : listShares(*h.store().snapshot())) list.push_back(shareToJson(s));
  core::jsonOK(w, Json{{"shares", std::move(list)}});
}

// Reads every member first and refuses the whole body with 400 if any read fails. It then trims
// the token and, for an existing share, carries over the stored hash and salt when no new password
// is given, so editing other fields keeps the old password.
void apiUpsertShare(http::ResponseWriter& w, http::Request& r, core::Host& h) {
  auto body = readBody(r);
  if (!body) return core::jsonError(w, kBadRequest, 400);
  Share s;
  std::string password;
  const Json& j = *body;
  std::vector<std::string> paths;
  // The reads are joined with short-circuit ||, so the first member of the wrong type ends the
  // request and the later members are not read.
  if (!readString(j, "token", s.Token) || !readString(j, "name", s.Name) ||
      !readString(j, "description", s.Description) || !readString(j, "path", s.Path) ||
      !readStringList(j, "paths", paths) || !readBool(j, "use_password", s.UsePassword) ||
      !readString(j, "password", password) || !readBool(j, "use_expire", s.UseExpire) ||
      !readInt64(j, "expire_at", s.ExpireAt) || !readBool(j, "enabled", s.Enabled))
    return core::jsonError(w, kBadRequest, 400);
  s.Paths = std::move(paths);
  // Spaces are trimmed before the lookup, so " abc " finds the share stored as "abc". An empty
  // token skips both checks and goes to upsertShare as it is.
  s.Token = trimSpace(s.Token);
  if (!s.Token.empty()) {
    auto existing = getShare(*h.store().snapshot(), s.Token);
    // A client may name a new link only with a token of the server's own
    // form; an existing record keeps whatever token it was stored with.
    if (!existing && !validShareToken(s.Token)) return core::jsonError(w, "分享标识必须是 16 位小写十六进制字符", 400);
    if (existing && password.empty()) {
      s.PasswordHash = existing->PasswordHash;
      s.PasswordSalt = existing->PasswordSalt;
    }
  }
  // upsertShare gets the plain password separately, together with the time from the host's clock.
  // Its error message goes back to the client verbatim with 400.
  auto stored = upsertShare(h.store(), password, std::move(s), h.options().now());
  if (!stored) return core::jsonError(w, stored.error().message(), 400);
  // The reply echoes the stored record, not the request, after shareReply has stripped its hash
  // and salt.
  core::jsonOK(w, Json{{"share", shareReply(*stored)}});
}

// An "enabled" boolean is required; if it is absent or not a boolean, the handler answers 400
// before the store is touched.
void apiToggleShare(http::ResponseWriter& w, http::Request& r, core::Host& h, const std::string& token) {
  auto body = readBody(r);
  bool enabled = false;
  if (!body || !readBool(*body, "enabled", enabled)) return core::jsonError(w, kBadRequest, 400);
  auto st = setShareEnabled(h.store(), token, enabled);
  if (!st) {
    // Only the not-found error becomes 404; every other store error stays 400.
    if (st.error().is(kErrShareNotFound)) return core::jsonError(w, "分享不存在", 404);
    return core::jsonError(w, st.error().message(), 400);
  }
  core::jsonOK(w, nullptr);
}

// Any failure of deleteShare answers 404 with the store's message, whatever its cause.
void apiDeleteShare(http::ResponseWriter& w, core::Host& h, const std::string& token) {
  auto st = deleteShare(h.store(), token);
  if (!st) return core::jsonError(w, st.error().message(), 404);
  core::jsonOK(w, nullptr);
}

// The list and both root ids come from one snapshot, so they all describe the same configuration
// state.
void apiListWebSites(http::ResponseWriter& w, core::Host& h) {
  auto snap = h.store().snapshot();
  Json list = Json::array();
  for (const auto& s : listWebSites(*snap)) list.push_back(webSiteToJson(s));
  Json data = Json::object();
  data["websites"] = std::move(list);
  data["root_web_id"] = proxy::kRootWebID(*snap);
  data["root_web_selected_id"] = rootWebSelectedID(*snap);
  core::jsonOK(w, data);
}

// webSiteFromJson decodes the whole site. A body that fails to parse or decode gets the generic
// 400, while a store validation failure answers with its own message.
void apiUpsertWebSite(http::ResponseWriter& w, http::Request& r, core::Host& h) {
  auto body = readBody(r);
  if (!body) return core::jsonError(w, kBadRequest, 400);
  auto site = webSiteFromJson(*body);
  if (!site) return core::jsonError(w, kBadRequest, 400);
  auto st = upsertWebSite(h.store(), std::move(*site));
  if (!st) return core::jsonError(w, st.error().message(), 400);
  core::jsonOK(w, nullptr);
}

// clearRouteCookie runs only after setRootWebSite succeeds, so a failed change leaves the caller's
// cookie untouched.
void apiSetRootWebSite(http::ResponseWriter& w, http::Request& r, core::Host& h) {
  auto body = readBody(r);
  std::string id;
  if (!body || !readString(*body, "id", id)) return core::jsonError(w, kBadRequest, 400);
  auto st = setRootWebSite(h.store(), id);
  if (!st) return core::jsonError(w, st.error().message(), 400);
  proxy::clearRouteCookie(h, w, r);
  core::jsonOK(w, nullptr);
}

// This has the same shape as apiToggleShare, except that every store failure answers 404.
void apiToggleWebSite(http::ResponseWriter& w, http::Request& r, core::Host& h, const std::string& id) {
  auto body = readBody(r);
  bool enabled = false;
  if (!body || !readBool(*body, "enabled", enabled)) return core::jsonError(w, kBadRequest, 400);
  auto st = setWebSiteEnabled(h.store(), id, enabled);
  if (!st) return core::jsonError(w, st.error().message(), 404);
  core::jsonOK(w, nullptr);
}

void apiDeleteWebSite(http::ResponseWriter& w, core::Host& h, const std::string& id) {
  auto st = deleteWebSite(h.store(), id);
  if (!st) return core::jsonError(w, st.error().message(), 404);
  core::jsonOK(w, nullptr);
}

}  // namespace

// Registers exact GET and POST rows on /shares, plus pattern rows for toggle and delete. In the
// pattern rows the {} segment is the token, which reaches the handler through APICall::param.
void addShareRows(core::Host& host) {
  core::Host* h = &host;
  auto& api = host.api();
  api.exact("GET", "/shares", [h](http::ResponseWriter& w, http::Request&, const core::APICall&) { apiListShares(w, *h); });
  api.exact("POST", "/shares",
            [h](http::ResponseWriter& w, http::Request& r, const core::APICall&) { apiUpsertShare(w, r, *h); });
  api.pattern("POST", "/shares/{}/toggle", [h](http::ResponseWriter& w, http::Request& r, const core::APICall& c) {
    apiToggleShare(w, r, *h, tokenParam(c));
  });
  api.pattern("DELETE", "/shares/{}",
              [h](http::ResponseWriter& w, http::Request&, const core::APICall& c) { apiDeleteShare(w, *h, tokenParam(c)); });
}

// Registers the web-site rows the same way; /root-web is an exact row that takes its id from the
// body rather than the path.
void addWebSiteRows(core::Host& host) {
  core::Host* h = &host;
  auto& api = host.api();
  api.exact("GET", "/websites",
            [h](http::ResponseWriter& w, http::Request&, const core::APICall&) { apiListWebSites(w, *h); });
  api.exact("POST", "/websites",
            [h](http::ResponseWriter& w, http::Request& r, const core::APICall&) { apiUpsertWebSite(w, r, *h); });
  api.exact("POST", "/root-web",
            [h](http::ResponseWriter& w, http::Request& r, const core::APICall&) { apiSetRootWebSite(w, r, *h); });
  api.pattern("POST", "/websites/{}/toggle", [h](http::ResponseWriter& w, http::Request& r, const core::APICall& c) {
    apiToggleWebSite(w, r, *h, c.param);
  });
  api.pattern("DELETE", "/websites/{}",
              [h](http::ResponseWriter& w, http::Request&, const core::APICall& c) { apiDeleteWebSite(w, *h, c.param); });
}

}  // namespace vorna::sharing
