// A store service of a foreign app store (CasaOS, 1Panel) as a kind of the
// store: its list, one application, its icon and its install, each turned
// into the store's wire records, with the service's errors turned into the
// store's kinds by the given mapping. The architecture is fixed at
// construction. An install answer carries the service's generated
// credentials where the service has them.
//
// Thread-safety: as the service, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "catalogs/store_api.h"

namespace vorna::catalogs::store {

template <class Base, class Service>
class StoreServiceKind : public Base {
 public:
  using ErrorMap = Error (*)(const Error&);

  Result<OnlineAppList> list(const Context& ctx, bool refresh) override {
    auto l = refresh ? service_->Refresh(ctx, arch_) : service_->List(ctx, false, arch_);
    if (!l) return fail(mapError_(l.error()));
    OnlineAppList out{{}, l->RefreshedAt, l->Source, l->FromCache, l->RefreshWarning};
    // The service has already put its fixed text in place of a failed start's own.
    for (const auto& a : l->Apps) out.apps.push_back(onlineAppOf(a));
    return out;
  }
  Result<OnlineApp> get(const Context& ctx, const std::string& id) override {
    auto a = service_->Get(ctx, trimSpace(id));
    if (!a) return fail(mapError_(a.error()));
    return onlineAppOf(*a);
  }
  Result<OnlineInstall> install(const Context& ctx, const std::string& id) override {
    auto r = service_->Install(ctx, trimSpace(id));
    if (!r) return fail(mapError_(r.error()));
    OnlineInstall out{onlineAppOf(r->App), r->State, r->Warning, {}};
    if constexpr (requires { r->Credentials; }) out.credentials.insert(r->Credentials.begin(), r->Credentials.end());
    return out;
  }
  Result<OnlineIcon> icon(const Context& ctx, const std::string& id) override {
    auto icon = service_->IconFile(ctx, trimSpace(id));
    if (!icon) return fail(mapError_(icon.error()));
    return OnlineIcon{icon->path, icon->contentType};
  }

 protected:
  StoreServiceKind(std::shared_ptr<Service> service, std::string arch, ErrorMap mapError)
      : service_(std::move(service)), arch_(std::move(arch)), mapError_(mapError) {}

 private:
  std::shared_ptr<Service> service_;
  std::string arch_;
  ErrorMap mapError_;
};

}  // namespace vorna::catalogs::store
