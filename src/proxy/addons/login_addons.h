// BackendLoginAddons: the real login add-ons of the backend proxy — token
// login, authorization bridge and Basic login — at the fixed points of the
// proxy's request director and response hook (see proxy/addons.h).
//
// installLoginAddons puts them into a BackendProxy and serves the bridge
// script at "/@vorna/auth-bridge.js". Call once, before serving.
//
// Thread-safety: every method may be called from many request threads; the
// only shared state is the Basic-login session store (own lock).
// Lifetime: owned by the BackendProxy (shared_ptr); the bridge script route
// does not refer to it.
#pragma once

#include <memory>

#include "core/host.h"
#include "proxy/addons.h"
#include "proxy/addons/auth_bridge.h"
#include "proxy/addons/basic_auth.h"

namespace vorna::proxy {
class BackendProxy;
}

namespace vorna::proxy::addons {

class BackendLoginAddons : public LoginAddons {
 public:
  explicit BackendLoginAddons(std::shared_ptr<BasicAuthSessionStore> sessions, BasicLogin::ValidateFn validate = {},
                              NonceFn nonce = newBridgeNonce);

  void handleBasicAuth(core::Host& s, http::ResponseWriter& w, http::Request& r) override;
  void prepare(core::Host& s, const Backend& b, const http::Request& client, LoginState& st) override;
  void takeLoginCookies(core::Host& s, http::ProxyRequest& out, const Backend& b, LoginState& st) override;
  void restoreBridge(core::Host& s, http::ProxyRequest& out, const Backend& b, const LoginState& st) override;
  void applyLoginHeaders(core::Host& s, http::ProxyRequest& out, const Backend& b,
                         const LoginState& st) override;
  Status onResponse(core::Host& s, http::ResponseWriter& w, const http::Request& client, http::ProxyResponse& resp,
                    const Backend& b, const LoginState& st) override;
  void clearProxyAuthCookie(core::Host& s, http::ResponseWriter& w, const http::Request& r,
                            const Backend& b) override;

  BasicLogin& basic() { return basic_; }

 private:
  BasicLogin basic_;
  NonceFn nonce_;
};

// Installs the add-ons into `proxy` (with a Basic-login session store that
// the host sweeps hourly) and the bridge script route into the host; returns
// the add-ons.
std::shared_ptr<BackendLoginAddons> installLoginAddons(core::Host& host, BackendProxy& proxy);

}  // namespace vorna::proxy::addons
