// BackendLoginAddons: the real login add-ons of the backend proxy — token
// login, authorization bridge and Basic login — at the fixed points of the
// proxy's request director and response hook (see proxy/addons.h).
//
// installLoginAddons puts them into a BackendProxy and serves the bridge
// script at "/@vorna/auth-bridge.js". Call once, before serving.
//
// Thread-safety: every method may be called from many request threads; the
// only shared state is the Basic-login session store (own lock).
// Lifetime: owned by the BackendProxy (shared_ptr); the server's script slot
// does not refer to it.
#pragma once

#include <memory>

#include "core/server.h"
#include "proxy/addons.h"
#include "proxy/addons/auth_bridge.h"
#include "proxy/addons/basic_auth.h"

namespace vorna::proxy {
class BackendProxy;
}

namespace vorna::proxy::addons {

class BackendLoginAddons : public LoginAddons {
 public:
  explicit BackendLoginAddons(std::shared_ptr<basicAuthSessionStore> sessions, BasicLogin::ValidateFn validate = {},
                              NonceFn nonce = newBridgeNonce);

  void handleBasicAuth(core::Server& s, http::ResponseWriter& w, http::Request& r) override;
  void prepare(core::Server& s, const core::Backend& b, const http::Request& client, LoginState& st) override;
  void takeLoginCookies(core::Server& s, http::ProxyRequest& out, const core::Backend& b, LoginState& st) override;
  void restoreBridge(core::Server& s, http::ProxyRequest& out, const core::Backend& b, const LoginState& st) override;
  void applyLoginHeaders(core::Server& s, http::ProxyRequest& out, const core::Backend& b,
                         const LoginState& st) override;
  Status onResponse(core::Server& s, http::ResponseWriter& w, const http::Request& client, http::ProxyResponse& resp,
                    const core::Backend& b, const LoginState& st) override;
  void clearProxyAuthCookie(core::Server& s, http::ResponseWriter& w, const http::Request& r,
                            const core::Backend& b) override;

  BasicLogin& basic() { return basic_; }

 private:
  BasicLogin basic_;
  NonceFn nonce_;
};

// The session store of a server: in memory, swept hourly unless the server's
// options turn background sweeps off.
std::shared_ptr<basicAuthSessionStore> newBasicAuthSessionStore(const core::Server& s);

// Installs the add-ons into `proxy` and the bridge script route into the
// server; returns the add-ons.
std::shared_ptr<BackendLoginAddons> installLoginAddons(core::Server& server, BackendProxy& proxy);

}  // namespace vorna::proxy::addons
