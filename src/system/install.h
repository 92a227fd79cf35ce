// System administration in the program: the "/system" admin API family over
// the one host status collector, which later parts of the subsystem (the
// desktop monitor, the process list, the host name) find through
// Host::find<system::Collector>().
#pragma once

#include <memory>
#include <string>

#include "core/host.h"

namespace vorna::system {

struct Options {
  // The folder the Linux readers treat as "/" (a fixture tree in tests).
  std::string root = "/";
};

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts);

}  // namespace vorna::system
