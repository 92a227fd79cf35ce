/*
 * Wires the link handlers and the remote-takeover handlers into the server's extension slots and
 * returns the shared RemoteLink those handlers call.
 */
#include "proxy/link/install.h"

#include "proxy/link/link_api.h"

namespace vorna::proxy::link {

std::shared_ptr<RemoteLink> install(core::Server& server, RemoteLinkOptions opts) {
  auto link = std::make_shared<RemoteLink>(server, std::move(opts));
  core::Server* s = &server;
  auto& ext = server.ext();
  // The link login, logout and session slots hold only a raw pointer to the server, which owns the
  // slots that hold them.
  ext.linkLogin = [s](http::ResponseWriter& w, http::Request& r) { handleLinkLogin(*s, w, r); };
  ext.linkLogout = [s](http::ResponseWriter& w, http::Request& r) { handleLinkLogout(*s, w, r); };
  ext.linkSession = [s](http::ResponseWriter& w, http::Request& r) { handleLinkSession(*s, w, r); };
  // The slots keep the service alive for as long as the server holds them.
  ext.remoteConnect = [link](http::ResponseWriter& w, http::Request& r) { link->handleRemoteConnect(w, r); };
  ext.remoteDisconnect = [link](http::ResponseWriter& w, http::Request& r) { link->handleRemoteDisconnect(w, r); };
  ext.remoteStatus = [link](http::ResponseWriter& w, http::Request& r) { link->handleRemoteStatus(w, r); };
  ext.remotePing = [link](http::ResponseWriter& w, http::Request& r) { link->handleRemotePing(w, r); };
  ext.remoteReconnect = [link](http::ResponseWriter& w, http::Request& r) { link->handleRemoteReconnect(w, r); };
  ext.remoteDispatch = [link](http::ResponseWriter& w, http::Request& r) { return link->remoteDispatch(w, r); };
  ext.remoteForwardIfLinked = [link](http::ResponseWriter& w, http::Request& r) {
    return link->remoteForwardIfLinked(w, r);
  };
  // The writer is unused; the request's peer target is returned as JSON, or JSON null when there
  // is none.
  ext.remoteTargetFor = [link](http::ResponseWriter&, http::Request& r) -> Json {
    auto t = link->remoteTargetFor(r);
    return t ? t->toJson() : Json(nullptr);
  };
  return link;
}

}  // namespace vorna::proxy::link
