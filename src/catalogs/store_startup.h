// The app store in the program: the registry of subscribed catalogues (read
// from its file once), the CasaOS kind over the CasaOS store service when one
// was made at start-up, and the store and sources rows of the admin API. Installed
// after the application manager, the official catalogue and every subsystem
// that offers a kind (CasaOSCatalog, OnePanelCatalog). Nothing here fails the
// start-up: a part that cannot be made is logged and left out.
#pragma once

#include <memory>

#include "base/error.h"
#include "catalogs/source_registry.h"
#include "catalogs/store_api.h"
#include "core/host.h"

namespace vorna::catalogs::store {

struct StoreOptions {
  // The clients of subscribed sources (time limits, CA file in tests).
  vornaapps::SourceRegistryOptions sources;
  std::chrono::milliseconds sourceDeadline{30'000};
};

Result<std::unique_ptr<core::Subsystem>> installStore(core::Host& host, StoreOptions opts = {});

}  // namespace vorna::catalogs::store
