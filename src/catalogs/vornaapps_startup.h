// The official own-format application source in the program: created at
// start-up over the VRA manager when its address is configured, offered to
// the store through Host::provide. Any failure leaves the program running
// without that source, with one log line saying why.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "catalogs/vornaapps_service.h"
#include "core/host.h"

namespace vorna::catalogs::vornaapps {

struct OfficialOptions {
  // The catalogue's base address; empty: the source is off.
  std::string baseURL;
  ServiceOptions service;
};

// Never fails: a source that cannot be created is logged and left out.
Result<std::unique_ptr<core::Subsystem>> installOfficial(core::Host& host, OfficialOptions opts);

}  // namespace vorna::catalogs::vornaapps
