// The 1Panel app store as a kind of the store, over the 1Panel store
// service: its list (only applications that pass the compatibility check),
// one application, its logo and its install, each with the installed state
// and the store link the service keeps. The install answer carries the
// credentials drawn for it, once.
//
// Thread-safety: as the service, safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "catalogs/onepanel_service.h"
#include "catalogs/store_service_kind.h"

namespace vorna::catalogs::store {

class OnePanelServiceCatalog final : public StoreServiceKind<OnePanelCatalog, onepanel::Service> {
 public:
  // `arch`: the host's architecture (empty: this machine's).
  explicit OnePanelServiceCatalog(std::shared_ptr<onepanel::Service> service, std::string arch = {});
};

}  // namespace vorna::catalogs::store
