// Host: what a subsystem receives when it is installed, and the one object
// that owns every shared service of the running program: the store, the
// sessions and the login guard, the admin API table, the route table and the
// named hooks of the handler chain, the background service, the data
// directory's layout, the outbound client factory, the cookie namespace and
// the services that subsystems offer one another.
//
// A subsystem is one folder with install.{h,cpp}:
//
//   std::unique_ptr<core::Subsystem> install(core::Host& host);
//
// which adds its admin API rows, routes, hooks, background loops and shared
// services, and returns what stop() ends at shutdown. src/app/subsystems.cpp
// lists the installs in start order; core itself never names a subsystem.
// See src/core/README.md.
//
// Thread-safety: registration (api(), route(), the set… hooks, provide())
// happens during start-up, before handlerChain() is called, on one thread.
// Everything else is safe from any request thread.
// Lifetime: created by the application service, destroyed after serving has
// stopped, the background service has stopped and every subsystem's stop()
// has returned.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "core/admin_api.h"
#include "core/cookie_names.h"
#include "core/data_layout.h"
#include "core/identity.h"
#include "core/login_guard.h"
#include "core/rate_limiter.h"
#include "core/sessions.h"
#include "http/client.h"
#include "http/handler.h"

namespace vorna::core {

class Store;
class Server;

inline constexpr const char* kProgramVersion = "2.7.122";
inline constexpr const char* kAdminPrefix = "/@admin";
// The admin API root in the route table (a custom base path is mapped onto
// kAdminPrefix before routing).
inline constexpr const char* kAdminAPIRoot = "/@admin/api";

// What an install returns: stop() runs at shutdown, after the listener has
// stopped and the background service has stopped, in the reverse of the
// start order. It must return by the deadline.
class Subsystem {
 public:
  virtual ~Subsystem() = default;
  virtual void stop(const Context& deadline) { (void)deadline; }
};

// How a route of the route table is guarded.
enum class RouteAccess {
  kOpen,        // as it comes: the handler checks whatever it needs
  kRemote,      // through the remote-link dispatch (takeover sessions go to the peer)
  kAdmin,       // remote-link dispatch, then an admin session is required
  kRemoteIfLinked,  // forwarded only while the takeover session has a live link
};

struct RouteOptions {
  RouteAccess access = RouteAccess::kRemote;
  // Request bodies of routes that need no session are capped (64 KiB) unless
  // the route streams bodies on purpose (proxying, uploads behind their own
  // checks).
  bool unboundedBody = false;
  // The handler never blocks (it moves what may block to a worker itself), so
  // it runs on the connection's event loop; other routes run on a worker.
  bool nonBlocking = false;
};

// Bodies of routes that need no session are read up to this size.
inline constexpr size_t kSessionlessBodyLimit = 64 << 10;

struct HostOptions {
  // Origin of the CDN for browser libraries; empty: the embedded copies.
  std::string cdnOrigin;
  // The embedded front-end tree (files below /@admin/) and a reader of one of
  // its files (for index.html); tests may give their own.
  http::Handler staticFiles;
  std::function<std::optional<std::string>(const std::string& name)> readStatic;
  MonoNowFn monoNow = steadyNow();
  NowFn now = systemNow();
  // The hourly sweep of the token stores and the login guard (tests turn it
  // off and sweep themselves).
  bool hourlySweep = true;
};

class Host {
 public:
  // `store` and `background` must outlive the host.
  static std::unique_ptr<Host> create(Store& store, BackgroundService& background, HostOptions opts = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- store and files ----
  Store& store() const { return store_; }
  const DataLayout& data() const { return data_; }
  const HostOptions& options() const { return opts_; }
  // The admin base path in force ("/@admin" unless configured).
  std::string adminBasePath() const;

  // ---- sessions and the login guard ----
  SessionStore& sessions() { return *sessions_; }
  LoginGuard& guard() { return *guard_; }
  RateLimiter& loginRate() { return *loginRate_; }
  InstanceIdentity& identity() { return *identity_; }
  // The first session token of the request that the session store accepts.
  std::string validSessionToken(const http::Request& r);
  std::vector<std::string> sessionTokenCandidates(const http::Request& r) const;
  void setAdminSession(http::ResponseWriter& w, const http::Request& r, const std::string& token);
  // Expires the admin session cookies in the reply.
  void clearAdminSession(http::ResponseWriter& w, const http::Request& r);
  // Ends the browser's admin session: its tokens are revoked and its cookies
  // expired in the reply.
  void endAdminSession(http::ResponseWriter& w, const http::Request& r);
  // Runs `inner` only with an administrator password set and a valid admin
  // session (403 / 401 JSON envelope otherwise).
  http::Handler requireAuth(http::Handler inner);
  // The one-time code that a first-run setup from another machine must carry
  // (empty once a password exists). Created at start-up when none exists.
  std::string setupCode() const;
  void setSetupCode(std::string code);

  // ---- cookies ----
  // Set once by the start-up from the listener's address, before serving.
  void setCookieNamespace(std::string ns) { cookies_ = CookieNames(std::move(ns)); }
  const CookieNames& cookies() const { return cookies_; }
  const std::string& cookieNamespace() const { return cookies_.ns(); }

  // ---- admin API, routes and the chain's hooks ----
  AdminAPI& api() { return api_; }
  // A route of the route table (http::ServeMux patterns: "/x" exact, "/x/"
  // subtree), guarded as `opts` says. Only before handlerChain() (a later
  // route is a programming error and throws).
  void route(std::string pattern, http::Handler h, RouteOptions opts = {});
  // Wraps the route table (after the security headers): a request whose host
  // name is bound elsewhere is answered there.
  void setDomainRouter(std::function<http::Handler(http::Handler)> wrap);
  // The remote-link dispatch: true when it answered the request itself.
  void setRemoteDispatch(std::function<bool(http::ResponseWriter&, http::Request&)> dispatch);
  // Forwards a request of a takeover session with a live link; false when
  // the session has none.
  void setRemoteForward(std::function<bool(http::ResponseWriter&, http::Request&)> forward);
  // The `remote` member of the session reply (null when none).
  void setRemoteTarget(std::function<Json(const http::Request&)> target);
  // A flag of the session reply that tells the page what this build offers
  // (e.g. a subsystem that answers "supported": false). Core's own members
  // win over a capability of the same name.
  void setCapability(std::string name, Json value);
  // Runs after the administrator password changed (other sessions are
  // already ended).
  void onPasswordChanged(std::function<void()> fn);
  // Adds cookie names that clearing the browser state expires.
  void onClearBrowserState(std::function<void(const http::Request&, std::vector<std::string>& names)> fn);
  http::Handler remoteDispatch(http::Handler inner);

  // ---- background work ----
  BackgroundService& background() { return background_; }
  // Sweeps `table` hourly for as long as it lives (one sweeper for all).
  void sweepHourly(std::weak_ptr<Sweepable> table);
  // One sweep of every registered table now (tests; the hourly loop).
  void sweepNow();

  // ---- outbound requests ----
  // A client for downloads and release metadata: proxy from the environment,
  // direct fallback, `timeout` overall.
  http::Client httpClient(std::chrono::milliseconds timeout) const;

  // ---- services shared between subsystems ----
  // Offers `service` to later subsystems under its type.
  template <class T>
  void provide(std::shared_ptr<T> service) {
    services_[std::type_index(typeid(T))] = std::move(service);
  }
  // The service of that type, or null when no subsystem offers it.
  template <class T>
  std::shared_ptr<T> find() const {
    auto it = services_.find(std::type_index(typeid(T)));
    return it == services_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- serving (the application service) ----
  // adminEntry → securityHeaders → cross-site check → domain router → route table.
  http::Handler handlerChain();
  // The embedded admin front-end (index.html and the static tree).
  http::Handler adminFrontend();

 private:
  friend class Server;
  Host(Store& store, BackgroundService& background, HostOptions opts);

  struct Route {
    std::string pattern;
    http::Handler h;
    RouteOptions opts;
  };

  Store& store_;
  BackgroundService& background_;
  HostOptions opts_;
  DataLayout data_;
  std::shared_ptr<SessionStore> sessions_;
  std::unique_ptr<InstanceIdentity> identity_;
  std::shared_ptr<LoginGuard> guard_;
  std::unique_ptr<RateLimiter> loginRate_;
  CookieNames cookies_;
  AdminAPI api_;
  std::vector<Route> routes_;
  bool routesSealed_ = false;  // the route table is built
  std::function<http::Handler(http::Handler)> domainRouter_;
  std::function<bool(http::ResponseWriter&, http::Request&)> remoteDispatch_;
  std::function<bool(http::ResponseWriter&, http::Request&)> remoteForward_;
  std::function<Json(const http::Request&)> remoteTarget_;
  std::map<std::string, Json> capabilities_;
  std::vector<std::function<void()>> passwordChanged_;
  std::vector<std::function<void(const http::Request&, std::vector<std::string>&)>> clearBrowserState_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
  mutable std::mutex mu_;  // guards the two members below
  std::vector<std::weak_ptr<Sweepable>> sweep_;
  std::string setupCode_;
  std::unique_ptr<Server> server_;
};

}  // namespace vorna::core
