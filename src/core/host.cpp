#include "core/host.h"

#include <stdexcept>

#include "base/log.h"
#include "base/strings.h"
#include "core/http_client.h"
#include "core/reply.h"
#include "core/request_info.h"
#include "core/server.h"
#include "core/store.h"

namespace vorna::core {

Host::Host(Store& store, BackgroundService& background, HostOptions opts)
    : store_(store), background_(background), opts_(std::move(opts)), data_(store.Dir()) {
  if (!opts_.monoNow) opts_.monoNow = steadyNow();
  if (!opts_.now) opts_.now = systemNow();
}

Host::~Host() = default;

std::unique_ptr<Host> Host::create(Store& store, BackgroundService& background, HostOptions opts) {
  std::unique_ptr<Host> h(new Host(store, background, std::move(opts)));
  h->sessions_ = std::make_shared<SessionStore>(h->opts_.monoNow);
  h->identity_ = std::make_unique<InstanceIdentity>(h->data_.instanceFile(), h->opts_.now);
  h->guard_ = std::make_shared<LoginGuard>(h->opts_.monoNow);
  h->loginRate_ = std::make_unique<RateLimiter>(RateLimiter::kServerRate, RateLimiter::kServerBurst, h->opts_.monoNow);
  h->sweepHourly(h->sessions_);
  h->sweepHourly(h->guard_);
  if (h->opts_.hourlySweep) {
    Host* raw = h.get();
    background.every("hourly-sweep", std::chrono::hours(1), [raw](const Context&) { raw->sweepNow(); });
  }
  // pw.json is looked for on every proxied request; the watch saves the lookup.
  background.run("password-file-watch", [presence = store.passwordPresence()](const Context& c) { presence.watch(c); });
  h->server_ = std::make_unique<Server>(*h);
  return h;
}

std::string Host::adminBasePath() const { return store_.GetAdminBasePath(); }

// ---- sessions ----

std::vector<std::string> Host::sessionTokenCandidates(const http::Request& r) const {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (v.empty()) return;
    for (auto& o : out)
      if (o == v) return;
    out.push_back(std::move(v));
  };
  const auto& names = cookies_.adminSessionCandidates(isSecureRequest(r));
  auto cookies = http::readCookiesNamed(r.header, names);
  for (auto& name : names) {
    for (auto& c : cookies) {
      if (c.name == name) {
        add(trimSpace(c.value));
        break;
      }
    }
  }
  add(bearerToken(r.header.get("Authorization")));
  return out;
}

std::string Host::validSessionToken(const http::Request& r) {
  for (auto& t : sessionTokenCandidates(r))
    if (sessions_->Valid(t)) return t;
  return {};
}

void Host::setAdminSession(http::ResponseWriter& w, const http::Request& r, const std::string& token) {
  bool secure = isSecureRequest(r);
  http::Cookie c;
  c.name = cookies_.adminSession(secure);
  c.value = token;
  c.path.assign(1, '/');  // operator=("/") trips a g++ 12 -Wstringop-overflow false positive
  c.maxAge = 604800;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
}

void Host::clearAdminSession(http::ResponseWriter& w, const http::Request& r) {
  bool secure = isSecureRequest(r);
  auto names = cookies_.adminSessionAll();
  // _https is always Secure, _http never; the older two follow the request.
  for (size_t i = 0; i < names.size(); i++)
    expireCookie(w, names[i], i == 0 ? true : (i == 1 ? false : secure), http::SameSite::Strict);
}

void Host::endAdminSession(http::ResponseWriter& w, const http::Request& r) {
  for (auto& t : sessionTokenCandidates(r)) sessions_->Delete(t);
  clearAdminSession(w, r);
}

http::Handler Host::requireAuth(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    if (!store_.HasPassword()) return jsonError(w, "尚未初始化管理密码", 403);
    if (validSessionToken(r).empty()) return jsonError(w, "未授权", 401);
    inner(w, r);
  };
}

std::string Host::setupCode() const {
  std::lock_guard lk(mu_);
  return setupCode_;
}

void Host::setSetupCode(std::string code) {
  std::lock_guard lk(mu_);
  setupCode_ = std::move(code);
}

// ---- routes and hooks ----

void Host::route(std::string pattern, http::Handler h, RouteOptions opts) {
  if (routesSealed_) throw std::logic_error("route added after the route table was built: " + pattern);
  routes_.push_back(Route{std::move(pattern), std::move(h), opts});
}

void Host::setDomainRouter(std::function<http::Handler(http::Handler)> wrap) { domainRouter_ = std::move(wrap); }
void Host::setRemoteDispatch(std::function<bool(http::ResponseWriter&, http::Request&)> d) {
  remoteDispatch_ = std::move(d);
}
void Host::setRemoteForward(std::function<bool(http::ResponseWriter&, http::Request&)> f) {
  remoteForward_ = std::move(f);
}
void Host::setRemoteTarget(std::function<Json(const http::Request&)> t) { remoteTarget_ = std::move(t); }
void Host::setCapability(std::string name, Json value) { capabilities_[std::move(name)] = std::move(value); }
void Host::onPasswordChanged(std::function<void()> fn) { passwordChanged_.push_back(std::move(fn)); }
void Host::onClearBrowserState(std::function<void(const http::Request&, std::vector<std::string>&)> fn) {
  clearBrowserState_.push_back(std::move(fn));
}

http::Handler Host::remoteDispatch(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    if (remoteDispatch_ && remoteDispatch_(w, r)) return;
    inner(w, r);
  };
}

// ---- background ----

void Host::sweepHourly(std::weak_ptr<Sweepable> table) {
  std::lock_guard lk(mu_);
  sweep_.push_back(std::move(table));
}

void Host::sweepNow() {
  std::vector<std::shared_ptr<Sweepable>> live;
  {
    std::lock_guard lk(mu_);
    std::erase_if(sweep_, [](const std::weak_ptr<Sweepable>& w) { return w.expired(); });
    for (auto& w : sweep_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->sweep();
}

http::Client Host::httpClient(std::chrono::milliseconds timeout) const { return newHTTPClient(timeout); }

// ---- serving ----

http::Handler Host::handlerChain() {
  routesSealed_ = true;
  return server_->handlerChain();
}
http::Handler Host::adminFrontend() { return server_->adminFrontend(); }

}  // namespace vorna::core
