// The install links of the CasaOS app store: which catalogue application a
// VRA application was installed from, kept in <data>/casaos/links.json.
//
// The shared link store with the CasaOS identifiers and texts. A file that
// does not parse or has another schema is copied aside and the store starts
// empty; a file that cannot be read fails the construction and is never
// overwritten. DeleteByAppID removes at most one link per call.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "catalogs/install_links.h"

namespace vorna::catalogs::casaos {

using Link = catalogs::Link;
using LinkStoreOptions = catalogs::LinkStoreOptions;

class LinkStore : public catalogs::LinkStore {
 public:
  // <dataDir>/casaos/links.json; the folder is created (0700) and the file loaded.
  static Result<std::unique_ptr<LinkStore>> New(const std::string& dataDir, LinkStoreOptions opts = {});

 private:
  explicit LinkStore(LinkStoreOptions opts);
};

// A link whose source ID is valid and whose app ID is the internal ID of it.
Status validateLink(const Link& link);

}  // namespace vorna::catalogs::casaos
