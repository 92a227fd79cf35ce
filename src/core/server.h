// Server: the one object that owns every service of the running program and
// the route table. Built once at start-up; the handler chain and route table
// are read-only afterwards, so requests are served from any thread.
//
// Subsystems that live in other libraries (backend proxy, remote link, icon
// diagnostics, …) plug in through ServerExtensions before serving starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/identity.h"
#include "core/login_guard.h"
#include "core/rate_limiter.h"
#include "core/sessions.h"
#include "http/handler.h"
#include "http/mux.h"

namespace vorna::icons {
class IconResolver;
}

namespace vorna::core {

class Store;
struct Backend;

inline constexpr const char* kProgramVersion = "2.7.122";
inline constexpr const char* kAdminPrefix = "/@admin";

// Handlers and wrappers of other subsystems. Unset members keep the stand-in
// behaviour noted beside them.
struct ServerExtensions {
  // Rows served without a session (unset: plain 404).
  http::Handler authBridgeScript;  // /@vorna/auth-bridge.js
  http::Handler linkLogin, linkLogout, linkSession;
  http::Handler remoteConnect, remoteDisconnect, remoteStatus, remotePing, remoteReconnect;
  // Everything no route claims, /@app/ included (unset: plain 404).
  http::Handler proxy;
  // The remote-link dispatcher: true when it answered the request itself
  // (forwarded to the linked instance, or the disconnected reply).
  std::function<bool(http::ResponseWriter&, http::Request&)> remoteDispatch;
  // Forwards a request of a takeover session with a live link; false when the
  // session has none (used for /@admin/wallpapers/).
  std::function<bool(http::ResponseWriter&, http::Request&)> remoteForwardIfLinked;
  // The `remote` member of the session reply (null when none).
  std::function<Json(http::ResponseWriter&, http::Request&)> remoteTargetFor;
  // Ends every link session other than `keep` when the password changes.
  std::function<void()> onPasswordChanged;
  // Wraps the route table with the domain router (unset: pass-through).
  std::function<http::Handler(http::Handler)> domainRouter;
  // Admin API rows that belong to other subsystems; return true when taken.
  std::function<bool(const std::string& apiPath, http::ResponseWriter&, http::Request&)> backendsAPI;
};

struct ServerOptions {
  // Origin of the CDN for browser libraries; empty: the embedded copies.
  std::string cdnOrigin;
  // The embedded front-end tree (files below /@admin/) and a reader of one of
  // its files (for index.html); tests may give their own.
  http::Handler staticFiles;
  std::function<std::optional<std::string>(const std::string& name)> readStatic;
  MonoNowFn monoNow = steadyNow();
  bool startSweeps = true;
};

std::string clientIP(const http::Request& r);
bool isSecureRequest(const http::Request& r);

class Server {
 public:
  static std::unique_ptr<Server> NewServer(Store* store, ServerOptions opts = {});
  ~Server();

  // adminEntry → securityHeaders → domainRouter → route table.
  http::Handler handlerChain();
  ServerExtensions& ext() { return ext_; }

  // Set once by the start-up from the listener's address, before serving.
  void setCookieNamespace(std::string ns) { cookieNamespace_ = std::move(ns); }
  const std::string& cookieNamespace() const { return cookieNamespace_; }

  Store* store() const { return store_; }
  SessionStore& sessions() { return *sessions_; }
  LoginGuard& guard() { return *guard_; }
  RateLimiter& loginRate() { return *loginRate_; }
  instanceIdentity& identity() { return *identity_; }
  bool fnosSupported() const { return fnosSupported_; }
  const ServerOptions& options() const { return opts_; }
  // The website icon resolver, created on first use.
  icons::IconResolver& iconService();

  std::string adminBasePath() const;
  std::vector<std::string> adminSessionCookieNames(const http::Request& r) const;
  std::vector<std::string> sessionTokenCandidates(const http::Request& r) const;
  std::string validSessionToken(const http::Request& r);
  void setAdminSession(http::ResponseWriter& w, const http::Request& r, const std::string& token);
  void clearAdminSession(http::ResponseWriter& w, const http::Request& r);
  std::string proxyAuthCookieName(const Backend& b) const;

  http::Handler requireAuth(http::Handler inner);
  http::Handler remoteDispatch(http::Handler inner);
  http::Handler securityHeaders(http::Handler inner);
  http::Handler adminEntry(http::Handler inner);
  std::string adminContentSecurityPolicy() const;

  void serveAdminIndex(http::ResponseWriter& w, http::Request& r);
  void handleAdminAPI(http::ResponseWriter& w, http::Request& r);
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
  void apiIconDiagnostics(http::ResponseWriter& w, http::Request& r);

 private:
  Server(Store* store, ServerOptions opts);
  void registerRoutes();
  std::optional<std::string> loadIndexTemplate() const;
  void serveAdminFrontend(http::ResponseWriter& w, http::Request& r);

  Store* store_;
  ServerOptions opts_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<instanceIdentity> identity_;
  std::unique_ptr<LoginGuard> guard_;
  std::unique_ptr<RateLimiter> loginRate_;
  std::string cookieNamespace_;
  bool fnosSupported_ = false;
  ServerExtensions ext_;
  std::once_flag indexOnce_;
  std::optional<std::string> indexTemplate_;
  std::once_flag iconsOnce_;
  std::unique_ptr<icons::IconResolver> icons_;
  http::ServeMux mux_;
};

}  // namespace vorna::core
