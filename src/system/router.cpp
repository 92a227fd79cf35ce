/*
 * Registers the "/system" admin API paths, one Route row each, naming a GET handler, a POST
 * handler, a GET refusal text, or one handler for every method. Handlers backed by an optional
 * object are wrapped by bound, which turns a null object into a 501 reply. The collector views are
 * called through a raw pointer, while each registered closure holds the collector's shared_ptr.
 * After the exact paths, a family handler answers 404 for any other path below "/system".
 */
#include "system/router.h"

#include "core/reply.h"
#include "system/collector.h"
#include "system/hostname.h"
#include "system/monitor.h"
#include "system/port_icons.h"
#include "system/ports.h"
#include "system/processes.h"
#include "system/services.h"
#include "system/swap.h"
#include "system/update.h"

namespace vorna::system {
namespace {

using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

struct Route {
  const char* path;  // below "/system"
  Handler get;       // null: GET is refused
  Handler post;      // null: POST is refused
  // The 405 text for a GET on a route without a GET handler; POST-only routes put their own text
  // here.
  const char* getRefusal = kMethodNotAllowed;
  Handler any = nullptr;  // set: takes every method (and answers refusals itself)
};

void notImplemented(http::ResponseWriter& w, http::Request&) { core::jsonError(w, kNotImplemented, 501); }

// A handler of an object that the route keeps alive.
template <class T>
Handler bound(std::shared_ptr<T> object, void (T::*fn)(http::ResponseWriter&, http::Request&)) {
  // A missing object maps the path to the 501 handler instead of a closure that would dereference
  // null.
  if (!object) return notImplemented;
  // Capturing the shared_ptr keeps the object alive as long as the registered handler.
  return [object, fn](http::ResponseWriter& w, http::Request& r) { ((*object).*fn)(w, r); };
}

// An any handler wins over the method checks, so it has to answer wrong methods itself. For
// example, POST on "/processes/terminate" runs its POST handler, GET gets that route's own refusal
// text, and PUT gets the generic 405.
void serveRoute(const Route& route, http::ResponseWriter& w, http::Request& r) {
  if (route.any) return route.any(w, r);
  if (r.method == "GET") {
    if (route.get) return route.get(w, r);
    return core::jsonError(w, route.getRefusal, 405);
  }
  if (r.method == "POST" && route.post) return route.post(w, r);
  core::jsonError(w, kMethodNotAllowed, 405);
}

}  // namespace

void registerSystemRoutes(core::AdminAPI& api, std::shared_ptr<Collector> collector, SystemHandlers handlers) {
  // Raw pointer captured by the view closures; the collector itself is kept alive by the
  // shared_ptr that every registered closure captures.
  Collector* c = collector.get();
  Handler overview = [c](http::ResponseWriter& w, http::Request&) {
    Json j = c->overviewSnapshot();
    // The overview adds the collector's current time text to its snapshot, while the other views
    // are sent as returned.
    j["generated_at"] = c->nowText();
    core::jsonOK(w, j);
  };
  // Builds a GET handler from a Collector member function that returns a JSON view.
  auto snapshot = [c](Json (Collector::*view)()) {
    return Handler([c, view](http::ResponseWriter& w, http::Request&) { core::jsonOK(w, (c->*view)()); });
  };
  Handler services = bound(handlers.services, &SystemServicesAPI::apiSystemServices);
  Handler serviceDetail = bound(handlers.services, &SystemServicesAPI::apiSystemServiceDetail);
  Handler serviceAction = bound(handlers.services, &SystemServicesAPI::apiSystemServiceAction);
  Handler swap = bound(handlers.swap, &SwapAPI::apiSystemSwap);
  Handler processes = bound(handlers.processes, &ProcessCollector::apiSystemProcesses);
  Handler processPorts = bound(handlers.processes, &ProcessCollector::apiSystemProcessPorts);
  Handler processTerminate = bound(handlers.processes, &ProcessCollector::apiSystemProcessTerminate);
  Handler ports = bound(handlers.ports, &PortCollector::apiSystemPorts);
  // Monitor and update get their own closures, with monitor passing the "state" query to snapshot;
  // both stay 501 when their object is absent.
  Handler monitor = notImplemented;
  if (auto m = handlers.monitor)
    monitor = [m](http::ResponseWriter& w, http::Request& r) { core::jsonOK(w, m->snapshot(r.query("state"))); };
  Handler hostname = bound(handlers.hostname, &HostnameAPI::apiSystemHostname);
  Handler portIcons = bound(handlers.portIcons, &PortIconsAPI::apiSystemPortIcons);
  Handler update = notImplemented;
  if (auto u = handlers.update) update = [u](http::ResponseWriter& w, http::Request& r) { u->apiSystemUpdate(w, r); };
  // "" and "/overview" share one handler, "/swap" uses the same handler for GET and POST, and
  // "/hostname" and "/ports/icons" pass every method to their handler.
  const std::vector<Route> routes = {
      {"", overview, nullptr},
      {"/overview", overview, nullptr},
      {"/metrics", snapshot(&Collector::metricsSnapshot), nullptr},
      {"/disks", snapshot(&Collector::diskSnapshot), nullptr},
      {"/network", snapshot(&Collector::networkSnapshot), nullptr},
      {"/monitor", monitor, nullptr},
      {"/ports", ports, nullptr},
      {"/swap", swap, swap},
      {"/hostname", nullptr, nullptr, kMethodNotAllowed, hostname},
      {"/processes", processes, nullptr},
      {"/processes/ports", processPorts, nullptr},
      {"/processes/terminate", nullptr, processTerminate, "结束进程接口仅支持 POST 请求"},
      {"/ports/icons", nullptr, nullptr, kMethodNotAllowed, portIcons},
      {"/services", services, nullptr},
      {"/services/detail", serviceDetail, nullptr},
      {"/services/action", nullptr, serviceAction, "服务操作接口仅支持 POST 请求"},
      {"/update", update, nullptr},
  };
  for (const auto& route : routes) {
    // Each route is copied into its closure, and capturing collector ties the collector's lifetime
    // to the registration.
    api.exact("", std::string("/system") + route.path,
              [route, collector](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
                serveRoute(route, w, r);
              });
  }
  // Any other path below "/system" gets the family's own 404 text.
  api.family("/system", [](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonError(w, kSystemNotFound, 404);
  });
}

}  // namespace vorna::system
