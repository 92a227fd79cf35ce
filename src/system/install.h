// System administration in the program: the "/system" admin API family over
// the one host status collector, which later parts of the subsystem (the
// desktop monitor, the process list, the host name) find through
// Host::find<system::Collector>().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/host.h"
#include "system/hostname.h"
#include "system/services.h"
#include "system/swap.h"

namespace vorna::system {

struct Options {
  // The folder the Linux readers treat as "/" (a fixture tree in tests).
  std::string root = "/";
  // The release feed of the update check; empty: no check is possible.
  std::string updateURL;
  // Budgets and clock of the services API.
  SystemServicesOptions services;
  // The service backend; null: systemd through systemctl where systemd
  // runs, else the unsupported backend.
  std::shared_ptr<SystemServiceManager> serviceManager;
  // The swap service; unset: the platform's read-only one.
  std::optional<SwapService> swapService;
  // The host-name functions; unset: the platform's.
  std::optional<HostnameService> hostnameService;
};

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts);

}  // namespace vorna::system
