// Basic login: for a backend with basic_auth, Vorna answers the backend's
// Basic challenge with a login page of its own under "/@auth/<id>", checks
// the entered credentials against the backend once, keeps them in the
// memory-only BasicAuthSessionStore and gives the browser only a session
// cookie. The pieces here are the page, the return-path check, the probe and
// the cookies; BasicLogin ties them to the store and the server.
//
// Thread-safety: BasicLogin may be used from many request threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "proxy/config_records.h"
#include "core/host.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/reverse_proxy.h"
#include "proxy/addons/basic_auth_sessions.h"

namespace vorna::proxy::addons {

inline constexpr std::string_view kBasicAuthPrefix = "/@auth/";
inline constexpr int kBasicAuthCookieMaxAge = 604800;
inline constexpr std::string_view kBasicAuthUserAgent = "Vorna-BasicAuth/1.0";
inline constexpr std::chrono::seconds kBasicAuthProbeTimeout{5};

// The values shown on the login page; every one is escaped for its place.
struct BasicAuthLoginPage {
  std::string Name;     // the backend's name as stored (may be empty)
  std::string Action;   // "/@auth/" + escaped id
  std::string Next;     // always a safe local path
  std::string Error;    // shown only when non-empty
  std::string IconURL;  // publicPageIconURL(): a public page never names the admin base path
};
std::string renderBasicAuthLoginPage(const BasicAuthLoginPage& page);

// A local path to return to after the login: returned unchanged only when it
// begins with one "/" (not "//" or "/\"), holds no control characters and is
// not a login page itself; "/" otherwise.
std::string safeBasicAuthNext(std::string_view next);

// "/@auth/" + the id escaped as one path segment.
std::string basicAuthAction(std::string_view id);
// Cookie namespace + "proxy_basic_" + id.
std::string basicAuthCookieName(const core::Host& s, const Backend& b);

// Where the credentials are checked: the backend's entry page.
struct BasicAuthProbe {
  std::string url;
  http::TransportOptions transport;
};
Result<BasicAuthProbe> basicAuthProbeTarget(const Backend& b);

// One GET of the entry page with the credentials (5 s, no redirects, body
// unread): 401, 403, 5xx and every failure refuse; any other status accepts.
bool validateBasicAuth(const Context& ctx, std::string_view user, std::string_view password,
                       const Backend& b);

class BasicLogin {
 public:
  using ValidateFn = std::function<bool(const Context&, std::string_view, std::string_view, const Backend&)>;

  // `validate` empty: validateBasicAuth.
  BasicLogin(std::shared_ptr<BasicAuthSessionStore> sessions, ValidateFn validate = {});

  BasicAuthSessionStore& sessions() { return *sessions_; }

  // The pages below "/@auth/".
  void handleBasicAuth(core::Host& s, http::ResponseWriter& w, http::Request& r);
  // Writes the login page with `status` ("no-store").
  void renderBasicAuthLogin(http::ResponseWriter& w, int status, std::string_view next,
                            std::string_view error, const Backend& b);
  // Turns the backend's Basic challenge into the login page.
  Status replaceWithBasicAuthLogin(http::ProxyResponse& resp, std::string_view pathAndQuery,
                                   const Backend& b);
  // The value of the first session cookie of the backend, "" when none.
  std::string basicAuthRequestToken(const core::Host& s, const http::Header& h, const Backend& b);
  void setBasicAuthCookie(const core::Host& s, http::ResponseWriter& w, const http::Request& r,
                          const std::string& id, const Backend& b);
  void clearBasicAuthCookie(const core::Host& s, http::ResponseWriter& w, const http::Request& r,
                            const Backend& b);

 private:
  std::shared_ptr<BasicAuthSessionStore> sessions_;
  ValidateFn validate_;
};

}  // namespace vorna::proxy::addons
