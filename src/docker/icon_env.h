// The Docker icon route over the program's icon resolver. The port icons of
// the system window are not part of this build, so no local application is
// recognised by identity yet; published ports are probed through the
// resolver's local-service entry points.
#pragma once

#include <memory>

#include "core/store.h"
#include "docker/icons.h"
#include "icons/install.h"

namespace vorna::docker {

// `svc` may be null: then nothing is probed and every item reports why.
DockerIconEnv dockerIconEnv(std::shared_ptr<icons::IconService> svc, core::Store& store);

// The policy of the last-resort pass over image label URLs.
icons::IconNetworkPolicy dockerIconLabelPolicy();

}  // namespace vorna::docker
