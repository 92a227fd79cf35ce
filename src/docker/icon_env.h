// The Docker icon route over the program's icon resolver. Published ports are
// probed through the resolver's local-service entry points; local
// applications are recognised through the identity resolver that the system
// subsystem offers (looked up when a request needs it, because that
// subsystem is installed after this one).
#pragma once

#include <memory>

#include "core/store.h"
#include "docker/icons.h"
#include "icons/install.h"

namespace vorna::docker {

// `svc` may be null: then nothing is probed and every item reports why.
// `identity` gives the identity resolver, or null while there is none.
DockerIconEnv dockerIconEnv(std::shared_ptr<icons::IconService> svc, core::Store& store,
                            std::function<std::shared_ptr<PortIconIdentityResolver>()> identity = {});

// The policy of the last-resort pass over image label URLs.
icons::IconNetworkPolicy dockerIconLabelPolicy();

}  // namespace vorna::docker
