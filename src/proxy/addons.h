// LoginAddons: where the token login, the authorization bridge and the Basic
// login plug into the backend proxy. The proxy calls these at fixed points
// of its request director and response hook; the defaults do nothing, except
// handleBasicAuth (plain 404) and clearProxyAuthCookie (expires the backend's
// token cookie, which the entry switch needs for every backend it leaves).
//
// Thread-safety: every method may be called from many request threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/config_records.h"
#include "core/host.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/forwarder.h"

namespace vorna::proxy {

// Settings and findings of one proxied request, kept between the director and
// the response hook. Filled and read by the add-ons; the proxy only carries it.
struct LoginState {
  bool bridgeOn = false;         // authorization bridge for this request
  bool tokenOn = false;          // token adapter on (non-blank auth_token_path)
  std::string tokenPath;         // trimmed auth_token_path
  std::string tokenCookieName;   // proxyAuthCookieName of the backend
  std::string tokenJSONPath;     // default "data.token"
  std::vector<std::string> tokenHeaders;
  std::string logoutPath;
  std::string tokenValue;        // from the token cookie (director step 4)
  std::string basicHeader;       // stored Basic header (director step 3)
  std::vector<std::string> namespacePrefixes;
};

class LoginAddons {
 public:
  virtual ~LoginAddons() = default;

  // The pages below "/@auth/" (Basic login). Default: plain 404.
  virtual void handleBasicAuth(core::Host& s, http::ResponseWriter& w, http::Request& r);

  // Derives the per-request settings for `b` before forwarding.
  virtual void prepare(core::Host& s, const Backend& b, const http::Request& client, LoginState& st);

  // Director steps 3–4: read the Basic-login session and token cookies into
  // `st` and remove them from `out`.
  virtual void takeLoginCookies(core::Host& s, http::ProxyRequest& out, const Backend& b, LoginState& st);
  // Director step 6: X-Vorna-Authorization back into Authorization.
  virtual void restoreBridge(core::Host& s, http::ProxyRequest& out, const Backend& b, const LoginState& st);
  // Director steps 8–10: token headers, stored Basic header, Accept-Encoding.
  virtual void applyLoginHeaders(core::Host& s, http::ProxyRequest& out, const Backend& b, const LoginState& st);

  // Response hook steps 2–4 (after the cookie/Location/frame rewriting):
  // bridge injection, Basic-login page, token capture and logout. Cookies for
  // the client may be added to `w`'s header. An error becomes the 502 answer.
  virtual Status onResponse(core::Host& s, http::ResponseWriter& w, const http::Request& client,
                            http::ProxyResponse& resp, const Backend& b, const LoginState& st);

  // Adds the expiring token-login cookie of `b` to the reply.
  virtual void clearProxyAuthCookie(core::Host& s, http::ResponseWriter& w, const http::Request& r,
                                    const Backend& b);
};

}  // namespace vorna::proxy
