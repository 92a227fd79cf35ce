// The client side of the link: a browser of this instance takes over a peer
// with the peer's address and password. This instance finds the peer, logs
// into it, keeps the peer's link token in a takeover session named by the
// browser's takeover cookie, and forwards that browser's admin traffic.
//
//   POST <admin>/api/remote/connect    {address, password}
//   POST <admin>/api/remote/disconnect
//   GET  <admin>/api/remote/status
//   GET  <admin>/api/remote/ping
//   POST <admin>/api/remote/reconnect  {address, password} (both optional)
//
// Thread-safe: requests run in parallel; link attempts share nothing but the
// session store and the certificate pins (each has its own lock).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "core/host.h"
#include "http/client.h"
#include "proxy/link/peer_pins.h"
#include "proxy/link/probe.h"
#include "proxy/link/remote_errors.h"
#include "proxy/link/remote_proxy.h"
#include "proxy/link/takeover_sessions.h"

namespace vorna::proxy::link {

// `data` of the peer's link login reply.
struct RemoteLoginResult {
  std::string token;
  std::string admin_path;
  std::string version;
  int64_t protocol = 0;
};

// The HTTP client of the link login and the session check: like the probe
// client, but no redirect is followed (a redirect is the answer). An HTTPS
// peer's public key is pinned when `spkiPin` is given.
std::shared_ptr<http::Client> remoteHTTPClient(const std::string& spkiPin = {});

std::expected<RemoteLoginResult, RemoteFailure> loginRemote(const Context& ctx, const http::Client& client,
                                                            const std::string& password,
                                                            const RemoteAddress& candidate);

struct RemoteLinkOptions {
  MonoNowFn monoNow = steadyNow();
  NowFn wallNow = systemNow();
  // Where certificate pins are kept; empty: remote-peers.json in the data
  // directory.
  std::string pinsPath;
};

class RemoteLink {
 public:
  // The takeover sessions join the host's hourly sweep.
  RemoteLink(core::Host& host, RemoteLinkOptions opts = {});

  // Address → probe → certificate check → login → target (with its proxy).
  std::expected<std::shared_ptr<RemoteTarget>, RemoteFailure> establishRemote(const Context& ctx,
                                                                             const std::string& address,
                                                                             const std::string& password);
  // (ok, message) of the peer's session check for the target's token.
  std::pair<bool, std::string> probeRemoteSession(const RemoteTarget* target);

  const std::string& cookieName() const;
  std::string remoteToken(const http::Request& r) const;
  std::shared_ptr<const RemoteTarget> remoteTargetFor(const http::Request& r);
  bool isTakeoverSession(const http::Request& r) const;
  void setRemoteCookie(http::ResponseWriter& w, const http::Request& r, const std::string& token) const;
  void clearRemoteCookie(http::ResponseWriter& w, const http::Request& r) const;

  void handleRemoteConnect(http::ResponseWriter& w, http::Request& r);
  void handleRemoteDisconnect(http::ResponseWriter& w, http::Request& r);
  void handleRemoteStatus(http::ResponseWriter& w, http::Request& r);
  void handleRemotePing(http::ResponseWriter& w, http::Request& r);
  void handleRemoteReconnect(http::ResponseWriter& w, http::Request& r);

  // The dispatcher: true when it answered (forwarded, or the disconnect reply).
  bool remoteDispatch(http::ResponseWriter& w, http::Request& r);
  // Forwards when the request's takeover session has a live link.
  bool remoteForwardIfLinked(http::ResponseWriter& w, http::Request& r);

  RemoteSessionStore& sessions() { return *sessions_; }
  PeerPins& pins() { return pins_; }

 private:
  void answerFailure(http::ResponseWriter& w, const RemoteFailure& f);

  core::Host& host_;
  RemoteLinkOptions opts_;
  std::shared_ptr<RemoteSessionStore> sessions_;
  PeerPins pins_;
};

}  // namespace vorna::proxy::link
