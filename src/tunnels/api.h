// The tunnel admin API under <admin base path>/api/tunnels: service-level
// routes (answering in Chinese) and instance routes under "instances"
// (answering in English). With no manager (the module is off) every path
// answers 503.
#pragma once

#include <memory>

#include "core/admin_api.h"
#include "tunnels/manager.h"

namespace vorna::tunnels {

void registerTunnelRoutes(core::AdminAPI& api, std::shared_ptr<TunnelManager> manager);

// The status of a manager failure: 404, 409, 400 for typed validation
// failures, else 500.
int tunnelErrorStatus(const Error& e);

}  // namespace vorna::tunnels
