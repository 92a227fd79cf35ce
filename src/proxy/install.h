// The backend proxy subsystem: the reverse proxy that every unclaimed request
// reaches (with the domain router and the login add-ons), the backends admin
// API with backend detection, and the remote link (peer side and takeover).
#pragma once

#include <memory>

#include "core/host.h"
#include "proxy/admin/backends_api.h"
#include "proxy/forwarder.h"
#include "proxy/link/remote_link.h"

namespace vorna::proxy {

struct ProxyOptions {
  // The transport to backends; empty: http::ReverseProxy (defaultForwarder).
  std::shared_ptr<Forwarder> forwarder;
  admin::BackendsAPIOptions backends;
  link::RemoteLinkOptions link;
};

// Adds the routes "/" and "/@app/" (catch-all), "/@vorna/auth-bridge.js",
// the link and remote endpoints, the backends rows of the admin API, the
// domain router, the remote-link dispatch and the browser-state cookies; offers
// the BackendProxy and the RemoteLink to later subsystems (Host::find).
std::unique_ptr<core::Subsystem> install(core::Host& host, ProxyOptions opts = {});

}  // namespace vorna::proxy
