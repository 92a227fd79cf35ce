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
#include "catalogs/store_api.h"

namespace vorna::catalogs::store {

class CasaOSServiceCatalog final : public CasaOSCatalog {
 public:
  // `arch`: the host's architecture (empty: this machine's).
  explicit CasaOSServiceCatalog(std::shared_ptr<casaos::Service> service, std::string arch = {});

  Result<OnlineAppList> list(const Context& ctx, bool refresh) override;
  Result<OnlineApp> get(const Context& ctx, const std::string& id) override;
  Result<OnlineInstall> install(const Context& ctx, const std::string& id) override;
  Result<OnlineIcon> icon(const Context& ctx, const std::string& id) override;

 private:
  std::shared_ptr<casaos::Service> service_;
  std::string arch_;
};

}  // namespace vorna::catalogs::store
