#include "system/router.h"

#include "core/reply.h"
#include "system/collector.h"

namespace vorna::system {
namespace {

using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

struct Route {
  const char* path;  // below "/system"
  Handler get;       // null: GET is refused
  Handler post;      // null: POST is refused
  const char* getRefusal = kMethodNotAllowed;
};

void notImplemented(http::ResponseWriter& w, http::Request&) { core::jsonError(w, kNotImplemented, 501); }

void serveRoute(const Route& route, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    if (route.get) return route.get(w, r);
    return core::jsonError(w, route.getRefusal, 405);
  }
  if (r.method == "POST" && route.post) return route.post(w, r);
  core::jsonError(w, kMethodNotAllowed, 405);
}

}  // namespace

void registerSystemRoutes(core::AdminAPI& api, std::shared_ptr<Collector> collector) {
  Collector* c = collector.get();
  Handler overview = [c](http::ResponseWriter& w, http::Request&) {
    Json j = c->overviewSnapshot();
    j["generated_at"] = c->nowText();
    core::jsonOK(w, j);
  };
  auto snapshot = [c](Json (Collector::*view)()) {
    return Handler([c, view](http::ResponseWriter& w, http::Request&) { core::jsonOK(w, (c->*view)()); });
  };
  const std::vector<Route> routes = {
      {"", overview, nullptr},
      {"/overview", overview, nullptr},
      {"/metrics", snapshot(&Collector::metricsSnapshot), nullptr},
      {"/disks", snapshot(&Collector::diskSnapshot), nullptr},
      {"/network", snapshot(&Collector::networkSnapshot), nullptr},
      {"/monitor", notImplemented, nullptr},
      {"/ports", notImplemented, nullptr},
      {"/swap", notImplemented, notImplemented},
      {"/hostname", notImplemented, notImplemented},
      {"/processes", notImplemented, nullptr},
      {"/processes/ports", notImplemented, nullptr},
      {"/processes/terminate", nullptr, notImplemented, "结束进程接口仅支持 POST 请求"},
      {"/ports/icons", nullptr, notImplemented},
      {"/services", notImplemented, nullptr},
      {"/services/detail", notImplemented, nullptr},
      {"/services/action", nullptr, notImplemented, "服务操作接口仅支持 POST 请求"},
      {"/update", notImplemented, nullptr},
  };
  for (const auto& route : routes) {
    api.exact("", std::string("/system") + route.path,
              [route, collector](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
                serveRoute(route, w, r);
              });
  }
  api.family("/system", [](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonError(w, kSystemNotFound, 404);
  });
}

}  // namespace vorna::system
