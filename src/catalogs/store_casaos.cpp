#include "catalogs/store_casaos.h"

#include "base/strings.h"
#include "catalogs/casaos_compiler.h"
#include "vra/manager.h"

namespace vorna::catalogs::store {
namespace {

Error fromCasaOSError(const Error& e) {
  if (auto m = casaos::PublicMessage(e); !m.empty()) return onlinePublic(m);
  return e;
}

}  // namespace

CasaOSClientCatalog::CasaOSClientCatalog(std::shared_ptr<casaos::Client> client, std::shared_ptr<vra::Manager> manager,
                                         Installer installer, std::string arch)
    : client_(std::move(client)),
      manager_(std::move(manager)),
      installer_(std::move(installer)),
      arch_(casaos::normalizeArch(arch.empty() ? casaos::CurrentArchitecture() : arch)) {}

OnlineApp CasaOSClientCatalog::view(const casaos::App& a) const {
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
  if (!manager_) return v;
  auto s = manager_->Get(v.internalId);
  if (!s) return v;
  v.installed = true;
  v.installedState = *s;
  if (!v.installedState->LastError.empty()) v.installedState->LastError = kCasaOSStartFailure;
  return v;
}

Result<OnlineAppList> CasaOSClientCatalog::list(const Context& ctx, bool refresh) {
  auto l = refresh ? client_->Refresh(ctx, arch_) : client_->List(ctx, false, arch_);
  if (!l) return fail(fromCasaOSError(l.error()));
  OnlineAppList out{{}, l->RefreshedAt, kCasaOSSource, l->FromCache, l->RefreshWarning};
  for (const auto& a : l->Apps) out.apps.push_back(view(a));
  return out;
}

Result<OnlineApp> CasaOSClientCatalog::get(const Context& ctx, const std::string& id) {
  auto entry = client_->Find(ctx, trimSpace(id));
  if (!entry) return fail(fromCasaOSError(entry.error()));
  casaos::Catalog one;
  one.Apps.push_back(*entry);
  auto apps = casaos::catalogApps(one, arch_);
  if (apps.empty()) return fail(Error("file does not exist", "", ENOENT));
  casaos::App a = apps.front();
  if (auto texts = client_->LocalizedMetadata(ctx, *entry)) {
    if (!trimSpace(texts->title).empty()) a.Name = trimSpace(texts->title);
    if (!trimSpace(texts->description).empty()) a.Summary = trimSpace(texts->description);
  }
  return view(a);
}

Result<OnlineInstall> CasaOSClientCatalog::install(const Context& ctx, const std::string& id) {
  if (!installer_) return fail(onlineUnavailable());
  return installer_(ctx, id);
}

Result<OnlineIcon> CasaOSClientCatalog::icon(const Context& ctx, const std::string& id) {
  auto entry = client_->Find(ctx, trimSpace(id));
  if (!entry) return fail(fromCasaOSError(entry.error()));
  auto icon = client_->IconFile(ctx, *entry);
  if (!icon) return fail(fromCasaOSError(icon.error()));
  return OnlineIcon{icon->path, icon->contentType};
}

}  // namespace vorna::catalogs::store
