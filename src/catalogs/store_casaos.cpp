#include "catalogs/store_casaos.h"

#include "base/strings.h"
#include "catalogs/casaos_compiler.h"

namespace vorna::catalogs::store {
namespace {

Error fromCasaOSError(const Error& e) {
  if (e.is(casaos::kErrAppExists)) return onlineAppExists(e.message());
  if (e.message() == casaos::kServiceUnavailable) return onlineUnavailable();
  if (auto m = casaos::PublicMessage(e); !m.empty()) return onlinePublic(m);
  return e;
}

}  // namespace

CasaOSServiceCatalog::CasaOSServiceCatalog(std::shared_ptr<casaos::Service> service, std::string arch)
    : service_(std::move(service)),
      arch_(casaos::normalizeArch(arch.empty() ? casaos::CurrentArchitecture() : arch)) {}

Result<OnlineAppList> CasaOSServiceCatalog::list(const Context& ctx, bool refresh) {
  auto l = refresh ? service_->Refresh(ctx, arch_) : service_->List(ctx, false, arch_);
  if (!l) return fail(fromCasaOSError(l.error()));
  OnlineAppList out{{}, l->RefreshedAt, l->Source, l->FromCache, l->RefreshWarning};
  // The service has already put its fixed text in place of a failed start's own.
  for (const auto& a : l->Apps) out.apps.push_back(onlineAppOf(a));
  return out;
}

Result<OnlineApp> CasaOSServiceCatalog::get(const Context& ctx, const std::string& id) {
  auto a = service_->Get(ctx, trimSpace(id));
  if (!a) return fail(fromCasaOSError(a.error()));
  return onlineAppOf(*a);
}

Result<OnlineInstall> CasaOSServiceCatalog::install(const Context& ctx, const std::string& id) {
  auto r = service_->Install(ctx, trimSpace(id));
  if (!r) return fail(fromCasaOSError(r.error()));
  return OnlineInstall{onlineAppOf(r->App), r->State, r->Warning};
}

Result<OnlineIcon> CasaOSServiceCatalog::icon(const Context& ctx, const std::string& id) {
  auto icon = service_->IconFile(ctx, trimSpace(id));
  if (!icon) return fail(fromCasaOSError(icon.error()));
  return OnlineIcon{icon->path, icon->contentType};
}

}  // namespace vorna::catalogs::store
