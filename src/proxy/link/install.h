// Plugs the link (peer side) and the remote takeover (client side) into the
// server object's extension slots. Call once, before serving starts; the
// returned object must outlive the server's use of the slots.
#pragma once

#include <memory>

#include "core/server.h"
#include "proxy/link/remote_link.h"

namespace vorna::proxy::link {

std::shared_ptr<RemoteLink> install(core::Server& server, RemoteLinkOptions opts = {});

}  // namespace vorna::proxy::link
