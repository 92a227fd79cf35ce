// The CasaOS app store as a kind of the store, over the CasaOS catalogue
// client: its list (only applications that pass the compatibility check), one
// application, and its icon, each with the installed state the application
// manager reports. Installing needs the CasaOS install service; until one is
// plugged in (`installer`), an install answers that no source is available.
//
// Thread-safety: as the client and the manager, both safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "catalogs/casaos_client.h"
#include "catalogs/store_api.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs::store {

inline constexpr const char* kCasaOSSource = "CasaOS 源";
inline constexpr const char* kCasaOSStartFailure = "应用启动或运行失败，请检查 Docker 状态和应用配置";

class CasaOSClientCatalog final : public CasaOSCatalog {
 public:
  using Installer = std::function<Result<OnlineInstall>(const Context&, const std::string&)>;
  // `arch`: the host's architecture (empty: this machine's).
  CasaOSClientCatalog(std::shared_ptr<casaos::Client> client, std::shared_ptr<vra::Manager> manager,
                      Installer installer = {}, std::string arch = {});

  Result<OnlineAppList> list(const Context& ctx, bool refresh) override;
  Result<OnlineApp> get(const Context& ctx, const std::string& id) override;
  Result<OnlineInstall> install(const Context& ctx, const std::string& id) override;
  Result<OnlineIcon> icon(const Context& ctx, const std::string& id) override;

 private:
  OnlineApp view(const casaos::App& a) const;

  std::shared_ptr<casaos::Client> client_;
  std::shared_ptr<vra::Manager> manager_;
  Installer installer_;
  std::string arch_;
};

}  // namespace vorna::catalogs::store
