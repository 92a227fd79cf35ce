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

// The service has already put its fixed text in place of a failed start's own.
OnlineApp onlineView(const casaos::AppView& a) {
  OnlineApp v;
  v.sourceId = a.SourceID;
  v.internalId = a.InternalID;
  v.name = a.Name;
  v.summary = a.Summary;
  v.category = a.Category;
  v.version = a.Version;
  v.author = a.Author;
  v.developer = a.Developer;
  v.architectures = a.Architectures;
  v.compatible = a.Compatible;
  v.compatibilityError = a.CompatibilityError;
  v.installed = a.Installed;
  v.managedByStore = a.ManagedByStore;
  v.installedState = a.InstalledState;
  return v;
}

}  // namespace

CasaOSServiceCatalog::CasaOSServiceCatalog(std::shared_ptr<casaos::Service> service, std::string arch)
    : service_(std::move(service)),
      arch_(casaos::normalizeArch(arch.empty() ? casaos::CurrentArchitecture() : arch)) {}

Result<OnlineAppList> CasaOSServiceCatalog::list(const Context& ctx, bool refresh) {
  auto l = refresh ? service_->Refresh(ctx, arch_) : service_->List(ctx, false, arch_);
  if (!l) return fail(fromCasaOSError(l.error()));
  OnlineAppList out{{}, l->RefreshedAt, l->Source, l->FromCache, l->RefreshWarning};
  for (const auto& a : l->Apps) out.apps.push_back(onlineView(a));
  return out;
}

Result<OnlineApp> CasaOSServiceCatalog::get(const Context& ctx, const std::string& id) {
  auto a = service_->Get(ctx, trimSpace(id));
  if (!a) return fail(fromCasaOSError(a.error()));
  return onlineView(*a);
}

Result<OnlineInstall> CasaOSServiceCatalog::install(const Context& ctx, const std::string& id) {
  auto r = service_->Install(ctx, trimSpace(id));
  if (!r) return fail(fromCasaOSError(r.error()));
  return OnlineInstall{onlineView(r->App), r->State, r->Warning};
}

Result<OnlineIcon> CasaOSServiceCatalog::icon(const Context& ctx, const std::string& id) {
  auto icon = service_->IconFile(ctx, trimSpace(id));
  if (!icon) return fail(fromCasaOSError(icon.error()));
  return OnlineIcon{icon->path, icon->contentType};
}

}  // namespace vorna::catalogs::store
