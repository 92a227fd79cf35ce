// Server: core's own part of the host — the handler chain, the route table
// built from every registered route, the admin front-end, and core's own
// handlers (session, setup, login, logout, password, admin path, settings,
// browser-state clearing), which it adds to the host's tables like any
// subsystem does. Internal to core: subsystems see only core::Host.
//
// Thread-safety: built during start-up; the chain is read-only afterwards and
// serves from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/host.h"
#include "http/handler.h"
#include "http/mux.h"

namespace vorna::core {

class Server {
 public:
  explicit Server(Host& host);

  // adminEntry → securityHeaders → crossSiteGuard → domain router → route table.
  http::Handler handlerChain();
  http::Handler adminFrontend();

  http::Handler securityHeaders(http::Handler inner);
  http::Handler adminEntry(http::Handler inner);
  // State-changing admin requests must come from the admin's own page.
  http::Handler crossSiteGuard(http::Handler inner);
  std::string adminContentSecurityPolicy() const;

  void serveAdminIndex(http::ResponseWriter& w, http::Request& r);
  void handleSession(http::ResponseWriter& w, http::Request& r);
  void apiSetup(http::ResponseWriter& w, http::Request& r);
  void apiLogin(http::ResponseWriter& w, http::Request& r);
  void apiLogout(http::ResponseWriter& w, http::Request& r);
  void apiSetPassword(http::ResponseWriter& w, http::Request& r);
  void apiGetAdminPath(http::ResponseWriter& w, http::Request& r);
  void apiSetAdminPath(http::ResponseWriter& w, http::Request& r);
  void apiGetSettings(http::ResponseWriter& w, http::Request& r);
  void apiSetSettings(http::ResponseWriter& w, http::Request& r);
  void apiClearBrowserState(http::ResponseWriter& w, http::Request& r);

 private:
  void registerRoutes();
  http::Handler guard(const std::string& pattern, http::Handler h, const RouteOptions& opts);
  std::optional<std::string> loadIndexTemplate() const;
  void serveAdminFrontend(http::ResponseWriter& w, http::Request& r);

  Host& host_;
  std::once_flag indexOnce_;
  std::optional<std::string> indexTemplate_;
  std::once_flag muxOnce_;
  http::ServeMux mux_;
};

}  // namespace vorna::core
