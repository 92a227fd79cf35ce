/*
 * Configures the shared install-link store for 1Panel. A static profile supplies its folder, log
 * tag, error texts, ID checker and ID derivation. The subclass constructor and validateLink both
 * use that profile, and NewLinkStore opens the store under the data directory before returning it.
 */
#include "catalogs/onepanel_links.h"

#include "catalogs/onepanel_ids.h"

namespace vorna::catalogs::onepanel {

namespace {

// Built once and shared, so the store and validateLink check links by the same rules.
const LinkStoreProfile& onepanelLinkProfile() {
  static const LinkStoreProfile p{
      .folder = "onepanel",
      .logTag = "[onepanel]",
      .dataDirRequired = "1Panel data directory is required",
      .unsupportedSchema = "unsupported 1Panel link schema",
      .invalidSourceID = "invalid 1Panel source ID",
      .invalidAppID = "invalid 1Panel VRA application ID",
      .decodeSubject = "1Panel",
      .validSourceID = ValidSourceID,
      .internalID = InternalID,
      .deleteEveryAppMatch = true,
      .unreadableFails = false,
  };
  return p;
}

}  // namespace

LinkStore::LinkStore(LinkStoreOptions opts) : catalogs::LinkStore(onepanelLinkProfile(), std::move(opts)) {}

// A store whose open fails is destroyed here, and only the error is returned.
Result<std::unique_ptr<LinkStore>> LinkStore::NewLinkStore(const std::string& dataDir, LinkStoreOptions opts) {
  std::unique_ptr<LinkStore> store(new LinkStore(std::move(opts)));
  if (auto st = store->open(dataDir); !st) return fail(st.error());
  return store;
}

Status validateLink(const Link& link) { return catalogs::LinkStore::validateWith(onepanelLinkProfile(), link); }

}  // namespace vorna::catalogs::onepanel
