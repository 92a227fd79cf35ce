/*
 * Builds the 1Panel store kind by giving StoreServiceKind the service, a normalized architecture
 * and an error mapping that the template applies to each failed call.
 */
#include "catalogs/store_onepanel.h"

#include "catalogs/onepanel_compiler.h"
#include "catalogs/onepanel_ids.h"

namespace vorna::catalogs::store {
namespace {

Error fromOnePanelError(const Error& e) {
  if (e.is(onepanel::kErrApplicationExists)) return onlineAppExists(e.message());
  if (e.message() == onepanel::kServiceUnavailable) return onlineUnavailable();
  if (auto m = onepanel::PublicMessage(e); !m.empty()) return onlinePublic(m);
  return e;
}

}  // namespace

// An empty arch falls back to this machine's architecture before it is normalized.
OnePanelServiceCatalog::OnePanelServiceCatalog(std::shared_ptr<onepanel::Service> service, std::string arch)
    : StoreServiceKind(std::move(service),
                       onepanel::normalizeArchitecture(arch.empty() ? onepanel::CurrentArchitecture() : arch),
                       fromOnePanelError) {}

}  // namespace vorna::catalogs::store
