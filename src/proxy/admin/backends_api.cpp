#include "proxy/admin/backends_api.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/store.h"
#include "http/cookie.h"
#include "proxy/admin/detect.h"

namespace vorna::proxy::admin {

namespace {

constexpr std::string_view kBadRequest = "请求格式错误";

// One JSON value from the body; members of other records are ignored. A null
// body reads as the zero value, as every member is optional.
std::optional<Json> decodeBody(http::Request& r) {
  auto body = r.readAll(kBackendsBodyLimit);
  if (!body) return std::nullopt;
  auto j = parseFirstJSON(*body);
  if (!j) return std::nullopt;
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return std::nullopt;
  return *j;
}

std::optional<bool> decodeEnabled(http::Request& r) {
  auto j = decodeBody(r);
  bool enabled = false;
  if (!j || !readBool(*j, "enabled", enabled)) return std::nullopt;
  return enabled;
}

}  // namespace

BackendsAPI::BackendsAPI(core::Server& server, BackendsAPIOptions opts) : server_(server), opts_(std::move(opts)) {
  if (!opts_.detect) opts_.detect = applyDetectedBackendConfig;
}

bool BackendsAPI::handle(const std::string& apiPath, http::ResponseWriter& w, http::Request& r) {
  const std::string& m = r.method;
  static constexpr std::string_view kPrefix = "/backends/";
  if (m == "GET" && apiPath == "/backends") {
    apiListBackends(w, r);
    return true;
  }
  if (m == "POST" && apiPath == "/backends") {
    apiUpsertBackend(w, r, apiPath);
    return true;
  }
  if (m == "POST" && apiPath == "/allow-switch-entry") {
    apiSetAllowSwitchEntry(w, r);
    return true;
  }
  if (m == "DELETE" && hasPrefix(apiPath, kPrefix)) {
    apiDeleteBackend(w, r, apiPath.substr(kPrefix.size()));
    return true;
  }
  if (m == "PUT" && hasPrefix(apiPath, kPrefix)) {
    apiUpsertBackend(w, r, apiPath);
    return true;
  }
  if (m == "POST" && apiPath == "/default") {
    apiSetDefault(w, r);
    return true;
  }
  if (m == "POST" && hasPrefix(apiPath, kPrefix) && hasSuffix(apiPath, "/toggle")) {
    std::string id = apiPath.substr(kPrefix.size());
    if (hasSuffix(id, "/toggle")) id.resize(id.size() - 7);
    apiToggleBackend(w, r, id);
    return true;
  }
  return false;
}

void BackendsAPI::apiListBackends(http::ResponseWriter& w, http::Request&) {
  core::Config cfg = server_.store()->GetConfig();
  Json list = Json::array();
  for (const auto& b : cfg.Backends) list.push_back(core::backendToJson(b));
  Json data = Json::object();
  data["allow_switch_entry"] = cfg.AllowSwitchEntry;
  data["backends"] = cfg.Backends.writesNull() ? Json(nullptr) : std::move(list);
  core::jsonOK(w, data);
}

void BackendsAPI::apiUpsertBackend(http::ResponseWriter& w, http::Request& r, const std::string& apiPath) {
  auto j = decodeBody(r);
  core::Backend b;
  if (!j || !core::backendFromJson(*j, b)) return core::jsonError(w, kBadRequest, 400);
  static constexpr std::string_view kPrefix = "/backends/";
  if (hasPrefix(apiPath, kPrefix)) {
    std::string pathID = apiPath.substr(kPrefix.size());
    if (!pathID.empty()) {
      if (pathID != b.ID) return core::jsonError(w, "URL 与 Body 中的后端标识不一致", 400);
      b.ID = pathID;
    }
  }
  // Detection has its own short deadline inside the request's lifetime.
  opts_.detect(r.ctx.withTimeout(opts_.detectTimeout), &b);
  if (auto st = server_.store()->UpsertBackend(b); !st) return core::jsonError(w, st.error().message(), 400);
  core::jsonOK(w);
}

void BackendsAPI::apiDeleteBackend(http::ResponseWriter& w, http::Request&, const std::string& id) {
  if (auto st = server_.store()->DeleteBackend(id); !st) return core::jsonError(w, st.error().message(), 404);
  core::jsonOK(w);
}

void BackendsAPI::apiToggleBackend(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto enabled = decodeEnabled(r);
  if (!enabled) return core::jsonError(w, kBadRequest, 400);
  if (auto st = server_.store()->SetBackendEnabled(id, *enabled); !st)
    return core::jsonError(w, st.error().message(), 404);
  core::jsonOK(w);
}

void BackendsAPI::apiSetDefault(http::ResponseWriter& w, http::Request& r) {
  auto j = decodeBody(r);
  std::string id;
  if (!j || !readString(*j, "id", id)) return core::jsonError(w, kBadRequest, 400);
  if (auto st = server_.store()->SetDefaultBackend(id); !st) return core::jsonError(w, st.error().message(), 400);
  clearRouteCookie(w, r);
  core::jsonOK(w);
}

void BackendsAPI::apiSetAllowSwitchEntry(http::ResponseWriter& w, http::Request& r) {
  auto enabled = decodeEnabled(r);
  if (!enabled) return core::jsonError(w, kBadRequest, 400);
  if (auto st = server_.store()->SetAllowSwitchEntry(*enabled); !st)
    return core::jsonError(w, st.error().message(), 500);
  if (!*enabled) clearRouteCookie(w, r);
  core::jsonOK(w);
}

void BackendsAPI::clearRouteCookie(http::ResponseWriter& w, const http::Request& r) {
  // Same cookie as the proxy's entry switch writes: namespace + "proxy_backend".
  http::Cookie c;
  c.name = server_.cookieNamespace();
  c.name.append("proxy_backend");
  c.path.assign(1, '/');  // assign(const char*) trips a g++ 12 -Wrestrict false positive
  c.maxAge = -1;
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  c.secure = core::isSecureRequest(r);
  http::setCookie(w, c);
}

}  // namespace vorna::proxy::admin
