// The VRA application manager in the program: created over <data>/vra at
// start-up (a failure ends the start-up), offered to later subsystems through
// Host::provide, starting the enabled applications as a background task, and
// stopping every application at shutdown.
#pragma once

#include <memory>

#include "base/error.h"
#include "core/host.h"
#include "vra/manager.h"

namespace vorna::vra {

struct InstallOptions {
  ManagerOptions manager;
  // "docker" unless set (tests put a fake first on PATH instead).
  std::string dockerBinary;
};

Result<std::unique_ptr<core::Subsystem>> install(core::Host& host, InstallOptions opts = {});

}  // namespace vorna::vra
