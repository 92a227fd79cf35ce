#include "vra/app_proxy.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "core/host.h"
#include "core/reply.h"
#include "core/status_page.h"
#include "core/store.h"
#include "http/reverse_proxy.h"
#include "http/url.h"
#include "proxy/pages.h"
#include "proxy/rewrite.h"
#include "vra/app_credentials.h"
#include "vra/manager.h"

namespace vorna::vra {
namespace {

using namespace std::chrono_literals;

void writeVRAProxyUnavailable(const core::Host& h, http::ResponseWriter& w, const http::Request& r) {
  proxy::writeProxyError(h, w, r, 503, "VRA 应用不可用", "应用管理器尚未就绪", "当前无法访问 VRA 应用，请稍后重试。", "",
                         "VRA application manager is unavailable");
}

void writeVRAProxyFailure(const core::Host& h, http::ResponseWriter& w, const http::Request& r, const std::string& id,
                          const std::optional<Error>& err) {
  if (err) log::printf("VRA app [{}] is unavailable: {}", id, err->message());
  proxy::writeProxyError(h, w, r, 502, "VRA 应用不可用", "无法连接应用服务",
                         "应用可能未启动、Socket 不可用或启动失败。请返回应用中心检查状态后重试。", "",
                         "VRA application service is unavailable");
}

void writeVRAProxyStopped(const core::Host& h, http::ResponseWriter& w, const http::Request& r, const std::string& id) {
  log::printf("VRA app [{}] was stopped by the user; refusing an on-demand start", id);
  if (!proxy::wantsHTML(r)) return core::jsonError(w, "该应用已被停止，请在应用中心启动后再使用", 409);
  core::StatusPageData d;
  d.Label = "应用已停止";
  d.Title = "该应用已被停止";
  d.Message = "你之前在应用中心停止了这个应用，因此它不会在有人访问时自动启动。";
  d.Detail = "如果只是想让它现在运行，请前往应用中心的「已安装」界面，点击「启动」后再打开。";
  d.Footer = "应用标识：" + id;
  // Only a logged-in administrator gets here: the way back may name the
  // configured admin path.
  d.Actions = {{"前往应用中心", h.adminBasePath() + "/", "block"}};
  proxy::renderServerStatusPage(h, w, 409, std::move(d));
}

void writeVRAPortApplication(const core::Host& h, http::ResponseWriter& w, const http::Request& r) {
  proxy::writeProxyError(h, w, r, 404, "访问方式不匹配", "该应用使用独立端口",
                         "端口应用应直接通过zu主机地址和应用端口打开，不经过 /apps 代理。", "",
                         "application does not use the VRA Socket proxy");
}

// The application's socket, one pooled transport per socket path.
std::shared_ptr<http::UpstreamTransport> vraSocketTransport(const std::string& socket) {
  http::UpstreamOptions o;
  o.unixSocket = socket;
  // The run folder is the application's: it could swap its socket for a
  // link to a socket only Vorna may use.
  o.unixSocketNoLinks = true;
  o.useEnvironmentProxy = false;
  o.dialTimeout = 10s;
  o.idleTimeout = 90s;
  o.responseHeaderTimeout = 30s;
  return http::UpstreamTransport::sharedFor(o);
}

// Each application's transport as last looked up, so a request does not
// build the shared lookup's key again. An entry holds only while the
// application's socket path is the same; a restart keeps the path and so the
// transport. Its idle connections lead nowhere once a run ends: they are
// closed then, and again by a request that starts the application (a
// connection made while it stopped).
struct VRATransports {
  std::shared_mutex mu;
  struct Entry {
    std::string socket;
    std::shared_ptr<http::UpstreamTransport> transport;
  };
  // One entry per installed application that was proxied to.
  std::unordered_map<std::string, Entry> byApp;

  std::shared_ptr<http::UpstreamTransport> transportFor(const std::string& id, const std::string& socket) {
    {
      std::shared_lock lk(mu);
      auto it = byApp.find(id);
      if (it != byApp.end() && it->second.socket == socket) return it->second.transport;
    }
    auto t = vraSocketTransport(socket);
    std::unique_lock lk(mu);
    byApp[id] = Entry{socket, t};
    return t;
  }

  void closeIdleOf(const std::string& id) {
    std::shared_ptr<http::UpstreamTransport> t;
    {
      std::shared_lock lk(mu);
      auto it = byApp.find(id);
      if (it == byApp.end()) return;
      t = it->second.transport;
    }
    t->closeIdle();
  }
};

// What the requests of one route share.
struct VRAProxyState {
  std::shared_ptr<Manager> manager;
  // Apart from the manager: the manager's run-end hook holds it weakly, and
  // must never end up owning (and so destroying) the manager on one of the
  // manager's own threads.
  std::shared_ptr<VRATransports> transports = std::make_shared<VRATransports>();
};

// Proxies to the socket of a running application. On the event loop the
// exchange runs there and the hooks below never block; on a worker it blocks.
// `token` is the session the guard accepted.
void proxyToVRASocket(core::Host& h, VRAProxyState& ps, http::ResponseWriter& w, http::Request& r,
                      const std::string& id, const std::string& socket, bool started, const std::string& token) {
  http::ReverseProxy rp;
  rp.transport = ps.transports->transportFor(id, socket);
  // Connections pooled for an earlier run of the application lead nowhere.
  if (started) rp.transport->closeIdle();
  core::Host* hp = &h;
  rp.director = [hp, token](http::ProxyRequest& out) {
    out.url.scheme = "http";
    out.url.host = "unix";
    stripFnosAppRequestCookies(out.header);
    stripFnosAppSessionQueryToken(out.url, token);
    stripFnosAppSessionBearer(out.header, [hp](const std::string& t) { return hp->sessions().Valid(t); });
  };
  std::string clientHost = r.host;
  rp.modifyResponse = [id, clientHost](http::ProxyResponse& resp) -> Status {
    rewriteFnosScopedCookies(resp.header, *resp.in, "/apps/" + id + "/");
    rewriteVRALocation(resp.header, clientHost, id);
    proxy::removeFrameBlockers(resp.header);
    return {};
  };
  rp.errorHandler = [hp, id](http::ResponseWriter& ew, http::Request& er, const Error& e) {
    log::printf("VRA app proxy [{}] failed: {}", id, e.message());
    writeVRAProxyFailure(*hp, ew, er, id, e);
  };
  std::move(rp).serve(w, r);
}

// Where waiting is allowed: reads the state (waiting on the manager's lock),
// starts the application on demand, then proxies.
void serveVRAProxy(core::Host& h, VRAProxyState& ps, http::ResponseWriter& w, http::Request& r,
                   const std::string& token) {
  Manager& m = *ps.manager;
  auto id = vraAppIDFromProxyPath(r.url.path);
  if (!id) return core::plainNotFound(w);
  auto s = m.Get(*id);
  if (!s) {
    if (s.error().is(kErrNotInstalled)) return core::plainNotFound(w);
    return writeVRAProxyFailure(h, w, r, *id, s.error());
  }
  if (s->Listen != "socket") return writeVRAPortApplication(h, w, r);
  bool started = false;
  if (s->Status != kStatusRunning) {
    auto now = m.StartOnDemand(r.ctx, *id);
    if (!now) {
      if (now.error().is(kErrStoppedByUser)) return writeVRAProxyStopped(h, w, r, *id);
      return writeVRAProxyFailure(h, w, r, *id, now.error());
    }
    if (now->Status != kStatusRunning)
      return writeVRAProxyFailure(h, w, r, *id, Error("application did not reach running state"));
    started = true;
  }
  auto target = m.SocketTarget(*id);
  if (!target) return writeVRAProxyFailure(h, w, r, *id, target.error());
  if (!validVRAUnixSocket(*target)) return writeVRAProxyFailure(h, w, r, *id, Error("Socket target is invalid"));
  proxyToVRASocket(h, ps, w, r, *id, *target, started, token);
}

// The common case answers on the event loop without a thread switch: an
// application that is running, or an answer from memory. Whatever may wait
// (the manager's lock while an operation holds it, a start) moves to a worker.
void dispatchVRAProxy(core::Host& h, const std::shared_ptr<VRAProxyState>& ps, http::ResponseWriter& w,
                      http::Request& r, const std::string& token) {
  if (!ps->manager) return writeVRAProxyUnavailable(h, w, r);
  Manager* m = ps->manager.get();
  auto id = vraAppIDFromProxyPath(r.url.path);
  if (!id) return core::plainNotFound(w);
  auto v = m->TryProxyView(*id);
  if (v && !v->installed) return core::plainNotFound(w);
  if (v && !v->socket) return writeVRAPortApplication(h, w, r);
  if (v && v->running) {
    // The transport checks the socket (no link) at each new connection;
    // a pooled one was checked when made.
    return proxyToVRASocket(h, *ps, w, r, *id, m->SocketPath(*id), false, token);
  }
  core::Host* hp = &h;
  http::runOnWorker(w, r, [hp, ps, token](http::ResponseWriter& w2, http::Request& r2) {
    serveVRAProxy(*hp, *ps, w2, r2, token);
  });
}

// The guard; `next` also gets the session token it accepted, so the request's
// cookies are parsed and the session looked up once.
using VRAProxyNext = std::function<void(http::ResponseWriter&, http::Request&, const std::string&)>;

http::Handler guardVRAProxy(core::Host& host, VRAProxyNext next) {
  core::Host* h = &host;
  return [h, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!h->store().HasPassword())
      return proxy::writeProxyError(*h, w, r, 503, "尚未初始化", "VRA 应用暂不可用", "请先完成 Vorna 管理密码初始化。", "",
                                    "manager is not initialized");
    if (std::string token = h->validSessionToken(r); !token.empty()) return next(w, r, token);
    if (!proxy::wantsHTML(r)) return core::jsonError(w, "未授权", 401);
    core::StatusPageData d;
    d.Label = "会话已失效";
    d.Title = "请重新登录 Vorna";
    d.Message = "VRA 应用需要通过 Vorna 登录会话访问。";
    d.Detail = "登录后重新打开该应用即可。";
    // The status page keeps this link only at the default admin path: a
    // visitor without a session never learns a custom one.
    d.Actions = {{"重新登录", "/@admin/", "block"}};
    proxy::renderServerStatusPage(*h, w, 401, std::move(d));
  };
}

// The proxy with its state, shared by the requests of one route.
VRAProxyNext vraProxyAfterGuard(core::Host& host, std::shared_ptr<Manager> manager) {
  core::Host* h = &host;
  auto ps = std::make_shared<VRAProxyState>();
  ps->manager = std::move(manager);
  if (ps->manager)
    ps->manager->onRunEnded([weak = std::weak_ptr<VRATransports>(ps->transports)](const std::string& id) {
      if (auto live = weak.lock()) live->closeIdleOf(id);
    });
  return [h, ps](http::ResponseWriter& w, http::Request& r, const std::string& token) {
    dispatchVRAProxy(*h, ps, w, r, token);
  };
}

}  // namespace

std::optional<std::string> vraAppIDFromProxyPath(std::string_view path) {
  constexpr std::string_view prefix = "/apps/";
  if (!hasPrefix(path, prefix) || path.size() <= prefix.size()) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.find('\\') != std::string_view::npos || rest.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view idPart = rest.substr(0, rest.find('/'));
  if (!ValidAppID(idPart)) return std::nullopt;
  // Every request passes here: walk the segments in place.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(at, end - at);
    if (seg == "." || seg == "..") return std::nullopt;
    at = end + 1;
  }
  return std::string(idPart);
}

bool validVRAUnixSocket(std::string_view raw) {
  std::string path = trimSpace(raw);
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/') return false;
  if (cleanPath(path) != path) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && S_ISSOCK(st.st_mode);
}

std::string rewriteVRALocationValue(std::string_view value, std::string_view clientHost, std::string_view id) {
  auto u = http::URL::parse(trimSpace(value));
  if (!u) return std::string(value);
  if (u->host.empty()) {
    if (!hasPrefix(u->path, "/")) return std::string(value);
  } else {
    if (!equalFold(u->host, clientHost)) return std::string(value);
    u->user.clear();
    u->host = std::string(clientHost);
  }
  std::string prefix = "/apps/" + std::string(id);
  if (u->path != prefix && !hasPrefix(u->path, prefix + "/")) {
    u->path = singleJoiningSlash(prefix, u->path);
    u->rawPath.clear();
  }
  return u->string();
}

void rewriteVRALocation(http::Header& resp, std::string_view clientHost, std::string_view id) {
  if (!resp.has("Location")) return;
  std::vector<std::string> values = resp.values("Location");
  resp.del("Location");
  for (auto& v : values) resp.add("Location", rewriteVRALocationValue(v, clientHost, id));
}

http::Handler requireVRAProxyAuth(core::Host& host, http::Handler next) {
  return guardVRAProxy(host, [next = std::move(next)](http::ResponseWriter& w, http::Request& r, const std::string&) {
    next(w, r);
  });
}

http::Handler vraProxyHandler(core::Host& host, std::shared_ptr<Manager> manager) {
  core::Host* h = &host;
  return [h, next = vraProxyAfterGuard(host, std::move(manager))](http::ResponseWriter& w, http::Request& r) {
    next(w, r, h->validSessionToken(r));
  };
}

void addVRAProxyRoutes(core::Host& host, std::shared_ptr<Manager> manager) {
  http::Handler h = guardVRAProxy(host, vraProxyAfterGuard(host, std::move(manager)));
  // The handler answers on the event loop and moves what may block to a worker itself.
  const core::RouteOptions opts{.access = core::RouteAccess::kRemote, .unboundedBody = true, .nonBlocking = true};
  host.route("/apps", h, opts);
  host.route("/apps/", h, opts);
}

}  // namespace vorna::vra
