/*
 * Binds the shared catalogs::LinkStore to the CasaOS folder, messages and ID rules through one
 * profile. Both the store and validateLink use that same profile.
 */
#include "catalogs/casaos_links.h"

#include "catalogs/casaos_ids.h"

namespace vorna::catalogs::casaos {

namespace {

// A function-local static is built once, on first use. Every store references it, so its texts and
// function pointers outlive each store.
const LinkStoreProfile& casaosLinkProfile() {
  static const LinkStoreProfile p{
      .folder = "casaos",
      .logTag = "[casaos]",
      .dataDirRequired = "CasaOS data directory is required",
      .unsupportedSchema = "unsupported CasaOS link schema",
      .invalidSourceID = "invalid CasaOS source ID",
      .invalidAppID = "invalid CasaOS VRA application ID",
      .decodeSubject = "CasaOS",
      .validSourceID = ValidSourceID,
      .internalID = InternalID,
      .deleteEveryAppMatch = false,
      .unreadableFails = true,
  };
  return p;
}

}  // namespace

LinkStore::LinkStore(LinkStoreOptions opts) : catalogs::LinkStore(casaosLinkProfile(), std::move(opts)) {}

Result<std::unique_ptr<LinkStore>> LinkStore::New(const std::string& dataDir, LinkStoreOptions opts) {
  // Uses new because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<LinkStore> store(new LinkStore(std::move(opts)));
  // If open fails, the unique_ptr destroys the half-built store and only the error is returned.
  if (auto st = store->open(dataDir); !st) return fail(st.error());
  return store;
}

Status validateLink(const Link& link) {
  return catalogs::LinkStore::validateWith(casaosLinkProfile(), link);
}

}  // namespace vorna::catalogs::casaos
