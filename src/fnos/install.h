// fnOS applications in the program. This build has no fnOS integration: the
// install tells the page so through the session reply's "fnos_supported"
// flag, and claims the "/fnos-apps" paths so that they answer the plain 404
// of an unsupported feature. The integration, when it comes, replaces both.
#pragma once

#include <memory>

#include "core/host.h"

namespace vorna::fnos {

std::unique_ptr<core::Subsystem> install(core::Host& host);

}  // namespace vorna::fnos
