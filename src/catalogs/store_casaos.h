// The CasaOS app store as a kind of the store, over the CasaOS store service:
// its list (only applications that pass the compatibility check), one
// application, its icon and its install, each with the installed state and
// the store link the service keeps.
//
// Thread-safety: as the service, safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "catalogs/casaos_service.h"
#include "catalogs/store_service_kind.h"

namespace vorna::catalogs::store {

class CasaOSServiceCatalog final : public StoreServiceKind<CasaOSCatalog, casaos::Service> {
 public:
  // `arch`: the host's architecture (empty: this machine's).
  explicit CasaOSServiceCatalog(std::shared_ptr<casaos::Service> service, std::string arch = {});
};

}  // namespace vorna::catalogs::store
