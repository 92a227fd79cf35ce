// Plugs the backend reverse proxy into the server: the catch-all handler of
// "/" and "/@app/" and the domain router of the handler chain. Call once,
// before serving. The returned object lets other subsystems attach their
// pieces (hosted web sites, login add-ons); it lives as long as the server.
#pragma once

#include <memory>

#include "core/server.h"
#include "proxy/backend_proxy.h"

namespace vorna::proxy {

std::shared_ptr<BackendProxy> install(core::Server& server);

}  // namespace vorna::proxy
