/*
 * Routes admin API calls under /tunnels to a TunnelManager. registerTunnelRoutes installs one
 * handler for the whole family, and handleServiceAPI splits the path into segments. Service-level
 * actions call the manager with an empty instance id, while paths with an "instances" segment go
 * on to handleInstanceAPI and then handleInstanceAction. Every manager error becomes an HTTP
 * status through tunnelErrorStatus. Request bodies pass through readBody, which insists on a JSON
 * content type, and start, stop, save and delete run under a fresh 30-minute context instead of
 * the request's own.
 */
#include "tunnels/api.h"

#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "http/request.h"

namespace vorna::tunnels {

namespace {

// Upper bound in bytes handed to readAll for any request body read here.
constexpr size_t kBodyLimit = 2097152;
// Deadline applied by operationContext to long-running manager calls.
constexpr auto kOperationTime = std::chrono::minutes(30);

int statusFor(const Error& e) { return tunnelErrorStatus(e); }

void replyError(http::ResponseWriter& w, const Error& e) { core::jsonError(w, e.message(), statusFor(e)); }

// A start, stop or save goes on when the browser leaves: the request's own
// cancellation is dropped, 30 minutes are allowed.
Context operationContext() { return Context::background().withTimeout(kOperationTime); }

// Parses the max_bytes query value. Absent or blank gives the default 1048576. Any non-digit,
// including a sign, gives nullopt, and so does 0. More than 18 digits clamps to INT64_MAX without
// parsing, because 18 digits stay below INT64_MAX and so cannot overflow n * 10 + d. Example:
// "500" gives 500, "12a" gives nullopt.
std::optional<int64_t> logLimit(const http::Request& r) {
  std::string v = trimSpace(r.query("max_bytes"));
  if (v.empty()) return 1048576;
  if (v.size() > 18) {
    for (char c : v)
      if (c < '0' || c > '9') return std::nullopt;
    return INT64_MAX;
  }
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

// Used as both message and identity, so bodyError can recognise it with e.is.
constexpr const char* kErrNotJSON = "body is not JSON";

// The body of a configuration save or an instance creation. A body that is
// not sent as JSON is refused (a browser cannot send that cross-site without
// asking first).
Result<Json> readBody(http::Request& r, bool emptyIsObject) {
  auto text = r.readAll(kBodyLimit);
  if (!text) return fail(text.error());
  // The blank check comes before the content-type check, so an empty creation body is accepted as
  // {} even without a JSON Content-Type.
  if (trimSpace(*text).empty()) {
    if (emptyIsObject) return Json::object();
    return fail("empty body");
  }
  if (!core::hasJSONContentType(r)) return fail(Error(kErrNotJSON, kErrNotJSON));
  auto j = parseFirstJSON(*text);
  if (!j) return fail(j.error());
  if (!j->is_object()) {
    // A literal JSON null is treated like an empty body, but only where emptyIsObject allows it.
    if (emptyIsObject && j->is_null()) return Json::object();
    return fail("not an object");
  }
  return *j;
}

void bodyError(http::ResponseWriter& w, const Error& e, std::string_view malformed) {
  // A wrong content type always gets 415. Every other body failure gets 400 with the caller's
  // message, which is English on instance routes and Chinese on service routes.
  if (e.is(kErrNotJSON)) return core::jsonError(w, "请求内容必须是 JSON", 415);
  core::jsonError(w, malformed, 400);
}

// The second member carries success or failure. A failure is answered with its mapped status, and
// a success with the tunnel's encoded status.
void replyStatus(http::ResponseWriter& w, const std::pair<TunnelStatus, Status>& res) {
  if (!res.second) return replyError(w, res.second.error());
  core::jsonOK(w, Json{{"tunnel", encodeTunnelStatus(res.first)}});
}

// Handles the segment after an instance id. "logs" accepts GET or DELETE, "config" accepts PUT,
// and start, stop or restart accept POST. A wrong method gives 405 and an unknown action gives
// 404.
void handleInstanceAction(TunnelManager& m, http::ResponseWriter& w, http::Request& r, const std::string& service,
                          const std::string& id, const std::string& action) {
  const std::string& method = r.method;
  if (action == "logs") {
    if (method == "GET") {
      auto limit = logLimit(r);
      if (!limit) return core::jsonError(w, "max_bytes is invalid", 400);
      auto text = m.InstanceLogs(service, id, *limit);
      if (!text) return replyError(w, text.error());
      return core::jsonOK(w, Json{{"name", service}, {"instance_id", id}, {"logs", *text}});
    }
    if (method == "DELETE") {
      if (auto st = m.ClearInstanceLogs(service, id); !st) return replyError(w, st.error());
      return core::jsonOK(w, Json{{"name", service}, {"instance_id", id}, {"cleared", true}});
    }
    return core::jsonError(w, "method not allowed", 405);
  }
  if (action == "config") {
    if (method != "PUT") return core::jsonError(w, "method not allowed", 405);
    auto body = readBody(r, false);
    if (!body) return bodyError(w, body.error(), "invalid JSON body");
    auto in = decodeTunnelConfigInput(*body);
    if (!in) return core::jsonError(w, "invalid JSON body", 400);
    return replyStatus(w, m.SaveInstanceConfig(operationContext(), service, id, *in));
  }
  if (action == "start" || action == "stop" || action == "restart") {
    if (method != "POST") return core::jsonError(w, "method not allowed", 405);
    // A single detached context serves whichever of the three actions runs.
    Context ctx = operationContext();
    if (action == "start") return replyStatus(w, m.StartInstance(ctx, service, id));
    if (action == "stop") return replyStatus(w, m.StopInstance(ctx, service, id));
    return replyStatus(w, m.RestartInstance(ctx, service, id));
  }
  core::jsonError(w, "tunnel API endpoint not found", 404);
}

// rest holds the segments after "instances". An empty rest lists (GET) or creates (POST). A single
// id gets (GET) or deletes (DELETE). An id plus an action is dispatched. Anything longer gives
// 404. Example: /tunnels/x/instances/abc/start gives {"abc", "start"}.
void handleInstanceAPI(TunnelManager& m, http::ResponseWriter& w, http::Request& r, const std::string& service,
                       const std::vector<std::string>& rest) {
  // Checked before any body is read, so an unknown service gives 404 even for a malformed POST.
  if (!isService(service)) return core::jsonError(w, "unsupported tunnel", 404);
  const std::string& method = r.method;
  if (rest.empty()) {
    if (method == "GET") {
      Json list = Json::array();
      for (const auto& s : m.ListInstances(service)) list.push_back(encodeTunnelStatus(s));
      return core::jsonOK(w, Json{{"instances", list}});
    }
    if (method == "POST") {
      auto body = readBody(r, true);
      if (!body) return bodyError(w, body.error(), "invalid JSON body");
      std::string name;
      if (!readString(*body, "instance_name", name)) return core::jsonError(w, "invalid JSON body", 400);
      auto s = m.CreateInstance(service, name);
      if (!s) return replyError(w, s.error());
      return core::jsonOK(w, Json{{"tunnel", encodeTunnelStatus(*s)}});
    }
    return core::jsonError(w, "method not allowed", 405);
  }
  if (rest.size() > 2) return core::jsonError(w, "tunnel API endpoint not found", 404);
  // Ids are trimmed, and a blank id gives 404 rather than reaching the manager.
  std::string id = trimSpace(rest[0]);
  if (id.empty()) return core::jsonError(w, "tunnel instance not found", 404);
  if (rest.size() == 2) return handleInstanceAction(m, w, r, service, id, trimSpace(rest[1]));
  if (method == "GET") {
    auto s = m.GetInstance(service, id);
    if (!s) return replyError(w, s.error());
    return core::jsonOK(w, Json{{"tunnel", encodeTunnelStatus(*s)}});
  }
  if (method == "DELETE") {
    if (auto st = m.DeleteInstance(operationContext(), service, id); !st) return replyError(w, st.error());
    return core::jsonOK(w, Json{{"deleted", true}, {"instance_id", id}});
  }
  core::jsonError(w, "method not allowed", 405);
}

// path is the full API path. Exactly "/tunnels" lists every tunnel. Otherwise the prefix and outer
// slashes are stripped and the rest is split: "/tunnels/frp/logs/" gives segments {"frp", "logs"}.
void handleServiceAPI(TunnelManager& m, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const std::string& method = r.method;
  if (path == "/tunnels") {
    if (method != "GET") return core::jsonError(w, "请求方法不支持", 405);
    Json list = Json::array();
    for (const auto& s : m.List()) list.push_back(encodeTunnelStatus(s));
    return core::jsonOK(w, Json{{"tunnels", list}});
  }
  std::string rest = trim(std::string_view(path).substr(std::string_view("/tunnels/").size()), "/");
  std::vector<std::string> segs = rest.empty() ? std::vector<std::string>{} : split(rest, "/");
  if (segs.empty() || trimSpace(segs[0]).empty()) return core::jsonError(w, "组网穿透接口不存在", 404);
  std::string service = trimSpace(segs[0]);
  // Checked before the size checks, so any path with "instances" as its second segment goes to the
  // instance handler whatever its depth.
  if (segs.size() >= 2 && trimSpace(segs[1]) == "instances")
    return handleInstanceAPI(m, w, r, service, std::vector<std::string>(segs.begin() + 2, segs.end()));
  if (segs.size() == 1) {
    if (method != "GET") return core::jsonError(w, "请求方法不支持", 405);
    auto s = m.Get(service);
    if (!s) return replyError(w, s.error());
    return core::jsonOK(w, Json{{"tunnel", encodeTunnelStatus(*s)}});
  }
  if (segs.size() > 2) return core::jsonError(w, "组网穿透接口不存在", 404);
  std::string action = trimSpace(segs[1]);
  if (action == "logs") {
    if (method == "GET") {
      auto limit = logLimit(r);
      if (!limit) return core::jsonError(w, "max_bytes 参数无效", 400);
      // Service-level log calls pass an empty instance id.
      auto text = m.InstanceLogs(service, "", *limit);
      if (!text) return replyError(w, text.error());
      return core::jsonOK(w, Json{{"name", service}, {"logs", *text}});
    }
    if (method == "DELETE") {
      if (auto st = m.ClearInstanceLogs(service, ""); !st) return replyError(w, st.error());
      return core::jsonOK(w, Json{{"name", service}, {"cleared", true}});
    }
    return core::jsonError(w, "请求方法不支持", 405);
  }
  if (action == "config") {
    if (method != "PUT") return core::jsonError(w, "请求方法不支持", 405);
    auto body = readBody(r, false);
    if (!body) return bodyError(w, body.error(), "请求格式错误");
    auto in = decodeTunnelConfigInput(*body);
    if (!in) return core::jsonError(w, "请求格式错误", 400);
    return replyStatus(w, m.SaveInstanceConfig(operationContext(), service, "", *in));
  }
  if (action == "update") {
    // GET reports the update state. POST starts an update and answers 202, since the update
    // continues after the reply.
    if (method != "GET" && method != "POST") return core::jsonError(w, "请求方法不支持", 405);
    if (method == "GET") {
      auto u = m.GetUpdate(service);
      if (!u) return replyError(w, u.error());
      return core::jsonOK(w, Json{{"update", encodeManagedToolUpdate(*u)}});
    }
    auto u = m.StartUpdate(service);
    if (!u) return replyError(w, u.error());
    return core::jsonOKStatus(w, 202, Json{{"update", encodeManagedToolUpdate(*u)}});
  }
  if (action == "start" || action == "stop" || action == "restart") {
    if (method != "POST") return core::jsonError(w, "请求方法不支持", 405);
    Context ctx = operationContext();
    if (action == "start") return replyStatus(w, m.StartInstance(ctx, service, ""));
    if (action == "stop") return replyStatus(w, m.StopInstance(ctx, service, ""));
    return replyStatus(w, m.RestartInstance(ctx, service, ""));
  }
  core::jsonError(w, "组网穿透接口不存在", 404);
}

}  // namespace

// Checked in order, and any error matching none of these kinds becomes 500.
int tunnelErrorStatus(const Error& e) {
  if (e.is(kErrInstanceNotFound)) return 404;
  if (e.is(kErrInstanceRequired)) return 409;
  if (e.is(kErrNotConfigured)) return 409;
  if (e.is(kErrUnsupported)) return 404;
  if (e.is(kErrInvalid)) return 400;
  if (e.is(kErrUpdateInProgress)) return 409;
  if (e.is(kErrUpdateUnsupported)) return 400;
  return 500;
}

void registerTunnelRoutes(core::AdminAPI& api, std::shared_ptr<TunnelManager> manager) {
  api.family("/tunnels", [manager](http::ResponseWriter& w, http::Request& r, const core::APICall& call) {
    // With no manager, every route under /tunnels answers 503.
    if (!manager) return core::jsonError(w, "组网穿透模块未启用", 503);
    handleServiceAPI(*manager, w, r, call.path);
  });
}

}  // namespace vorna::tunnels
