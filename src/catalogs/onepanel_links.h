// The install links of the 1Panel app store: which catalogue entry a VRA
// application was installed from, kept in <data>/onepanel/links.json.
//
// The shared link store with the 1Panel identifiers and texts. A file that
// does not parse or has another schema is copied aside and the store starts
// empty; a file that cannot be read is logged and never overwritten: the
// store starts empty and refuses every change until a restart reads it, so
// the 1Panel source stays available. DeleteByAppID removes every link of
// the application in one write.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "catalogs/install_links.h"

namespace vorna::catalogs::onepanel {

using Link = catalogs::Link;
using LinkStoreOptions = catalogs::LinkStoreOptions;

class LinkStore : public catalogs::LinkStore {
 public:
  // <dataDir>/onepanel/links.json; the folder is created (0700) and the file loaded.
  static Result<std::unique_ptr<LinkStore>> NewLinkStore(const std::string& dataDir, LinkStoreOptions opts = {});

 private:
  explicit LinkStore(LinkStoreOptions opts);
};

// A link whose source ID is valid and whose app ID is the internal ID of it.
Status validateLink(const Link& link);

}  // namespace vorna::catalogs::onepanel
