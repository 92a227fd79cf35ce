/*
 * HTTP handlers for the backends admin API. addRows binds method and path rows to the member
 * handlers. Each handler decodes a JSON body, reads the fields it needs, calls one store operation
 * and answers with a JSON success or error reply. Errors go through backendErrorStatus, so storage
 * failures answer 500 while other refusals keep each handler's own status. Upserts run detection
 * on the record before it is written, and changing the default or disabling entry switching also
 * expires the route cookie.
 */
#include "proxy/admin/backends_api.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "core/json_file.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "core/store.h"
#include "proxy/admin/detect.h"
#include "proxy/backend_proxy.h"
#include "proxy/backends.h"

namespace vorna::proxy::admin {

namespace {

// Message sent with every 400 for an unreadable body or a missing or mistyped field.
constexpr std::string_view kBadRequest = "请求格式错误";

// One JSON object from the body; members of other records are ignored. A null
// body reads as the zero value, as every member is optional.
Result<Json> decodeBody(http::Request& r) {
  return core::readJSONBody(r, {.limit = kBackendsBodyLimit, .nullIsEmpty = true});
}

void replyError(http::ResponseWriter& w, const Error& err, int fallback) {
  core::jsonError(w, err.message(), backendErrorStatus(err, fallback));
}

}  // namespace

// A write failure overrides the handler's status: deleting a backend when the config write fails
// answers 500, not 404.
int backendErrorStatus(const Error& err, int fallback) {
  if (err.is(core::kErrStoreWrite) || err.is(core::kErrConfigReadOnly)) return 500;
  return fallback;
}

BackendsAPI::BackendsAPI(core::Host& host, BackendsAPIOptions opts) : host_(host), opts_(std::move(opts)) {
  // When no detect function is given, the real detection is installed, so only callers that set
  // their own avoid probing backends.
  if (!opts_.detect) opts_.detect = applyDetectedBackendConfig;
}

void BackendsAPI::addRows(core::AdminAPI& api) {
  using core::APICall;
  // Exact rows match the whole path. Pattern rows put the {} segment in c.param, so PUT
  // /backends/a passes "a" as the path id. Methods and paths not listed get no handler from these
  // rows.
  api.exact("GET", "/backends", [this](http::ResponseWriter& w, http::Request& r, const APICall&) {
    apiListBackends(w, r);
  });
  api.exact("POST", "/backends", [this](http::ResponseWriter& w, http::Request& r, const APICall&) {
    apiUpsertBackend(w, r, "");
  });
  api.exact("POST", "/allow-switch-entry", [this](http::ResponseWriter& w, http::Request& r, const APICall&) {
    apiSetAllowSwitchEntry(w, r);
  });
  api.exact("POST", "/default", [this](http::ResponseWriter& w, http::Request& r, const APICall&) {
    apiSetDefault(w, r);
  });
  api.pattern("DELETE", "/backends/{}", [this](http::ResponseWriter& w, http::Request& r, const APICall& c) {
    apiDeleteBackend(w, r, c.param);
  });
  api.pattern("PUT", "/backends/{}", [this](http::ResponseWriter& w, http::Request& r, const APICall& c) {
    apiUpsertBackend(w, r, c.param);
  });
  api.pattern("POST", "/backends/{}/toggle", [this](http::ResponseWriter& w, http::Request& r, const APICall& c) {
    apiToggleBackend(w, r, c.param);
  });
}

void BackendsAPI::apiListBackends(http::ResponseWriter& w, http::Request&) {
  // One snapshot serves both members, so the flag and the list come from the same config.
  const auto cfg = host_.store().snapshot();
  Json list = Json::array();
  for (const auto& b : kBackends(*cfg)) list.push_back(backendToJson(b));
  Json data = Json::object();
  data["allow_switch_entry"] = kAllowSwitchEntry(*cfg);
  // When the list reports writesNull, the member is sent as JSON null instead of an empty array.
  data["backends"] = kBackends(*cfg).writesNull() ? Json(nullptr) : std::move(list);
  core::jsonOK(w, data);
}

void BackendsAPI::apiUpsertBackend(http::ResponseWriter& w, http::Request& r, const std::string& pathID) {
  auto j = decodeBody(r);
  if (!j) return core::replyBodyError(w, j.error(), kBadRequest);
  Backend b;
  if (!backendFromJson(*j, b)) return core::jsonError(w, kBadRequest, 400);
  // For PUT the body's id must equal the path id. A body with no id is refused as well, since its
  // empty id differs.
  if (!pathID.empty()) {
    if (pathID != b.ID) return core::jsonError(w, "URL 与 Body 中的后端标识不一致", 400);
    b.ID = pathID;
  }
  // Detection has its own short deadline inside the request's lifetime.
  opts_.detect(r.ctx.withTimeout(opts_.detectTimeout), &b);
  if (auto st = upsertBackend(host_.store(), b); !st) return replyError(w, st.error(), 400);
  core::jsonOK(w);
}

void BackendsAPI::apiDeleteBackend(http::ResponseWriter& w, http::Request&, const std::string& id) {
  // An unknown id answers 404 unless the store failed to write.
  if (auto st = deleteBackend(host_.store(), id); !st) return replyError(w, st.error(), 404);
  core::jsonOK(w);
}

void BackendsAPI::apiToggleBackend(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto j = decodeBody(r);
  if (!j) return core::replyBodyError(w, j.error(), kBadRequest);
  bool enabled = false;
  // A non-boolean such as 1 or "yes" is refused; the tests show that "{}" turns the backend off.
  if (!readBool(*j, "enabled", enabled)) return core::jsonError(w, kBadRequest, 400);
  if (auto st = setBackendEnabled(host_.store(), id, enabled); !st) return replyError(w, st.error(), 404);
  core::jsonOK(w);
}

void BackendsAPI::apiSetDefault(http::ResponseWriter& w, http::Request& r) {
  auto j = decodeBody(r);
  if (!j) return core::replyBodyError(w, j.error(), kBadRequest);
  std::string id;
  if (!readString(*j, "id", id)) return core::jsonError(w, kBadRequest, 400);
  // Here an unknown id answers 400, not 404.
  if (auto st = setDefaultBackend(host_.store(), id); !st) return replyError(w, st.error(), 400);
  // The route cookie is expired only after the write succeeded, so a failed change leaves the
  // browser's current choice alone.
  clearRouteCookie(host_, w, r);
  core::jsonOK(w);
}

void BackendsAPI::apiSetAllowSwitchEntry(http::ResponseWriter& w, http::Request& r) {
  auto j = decodeBody(r);
  if (!j) return core::replyBodyError(w, j.error(), kBadRequest);
  bool enabled = false;
  if (!readBool(*j, "enabled", enabled)) return core::jsonError(w, kBadRequest, 400);
  if (auto st = setAllowSwitchEntry(host_.store(), enabled); !st) return replyError(w, st.error(), 500);
  // Only switching off clears the cookie; switching on leaves any current choice in place.
  if (!enabled) clearRouteCookie(host_, w, r);
  core::jsonOK(w);
}

}  // namespace vorna::proxy::admin
