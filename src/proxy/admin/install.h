// Plugs the backends admin API (with backend detection) into the server's
// admin API dispatcher. Call once, before serving; the returned object must
// outlive the server's use of the slot.
#pragma once

#include <memory>

#include "core/server.h"
#include "proxy/admin/backends_api.h"

namespace vorna::proxy::admin {

std::shared_ptr<BackendsAPI> install(core::Server& server, BackendsAPIOptions opts = {});

}  // namespace vorna::proxy::admin
