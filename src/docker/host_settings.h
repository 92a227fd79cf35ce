// The routes of the host's Docker settings: GET and POST daemon/config (the
// registry mirrors and proxies of the engine's daemon configuration file)
// and POST daemon/restart (the Docker service through the host's service
// manager).
#pragma once

#include <string>

#include "docker/daemon_config.h"
#include "docker/service.h"

namespace vorna::docker {

struct HostSettingsOptions {
  // The configured location of the daemon configuration file (blank: the
  // default).
  std::string daemonConfig;
  // Finds a service manager program; null: the PATH search.
  ProgramSearch findProgram;
  // Time allowed for the restart command and the engine's return.
  std::chrono::seconds restartDeadline{45};
};

void attachHostSettings(Service& svc, HostSettingsOptions opts);

}  // namespace vorna::docker
