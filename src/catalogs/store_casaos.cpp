/*
 * Builds the CasaOS store kind by giving StoreServiceKind the service, a normalized architecture
 * and an error mapping.
 */
#include "catalogs/store_casaos.h"

#include "catalogs/casaos_compiler.h"

namespace vorna::catalogs::store {
namespace {

// Checked in order: the app-exists kind, the exact unavailable text, then a non-empty public
// message; anything else passes through unchanged.
Error fromCasaOSError(const Error& e) {
  if (e.is(casaos::kErrAppExists)) return onlineAppExists(e.message());
  if (e.message() == casaos::kServiceUnavailable) return onlineUnavailable();
  if (auto m = casaos::PublicMessage(e); !m.empty()) return onlinePublic(m);
  return e;
}

}  // namespace

CasaOSServiceCatalog::CasaOSServiceCatalog(std::shared_ptr<casaos::Service> service, std::string arch)
    : StoreServiceKind(std::move(service),
                       casaos::normalizeArch(arch.empty() ? casaos::CurrentArchitecture() : arch), fromCasaOSError) {}

}  // namespace vorna::catalogs::store
