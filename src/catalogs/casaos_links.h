// The install links of the CasaOS app store: which catalogue application a
// VRA application was installed from, kept in <data>/casaos/links.json.
//
// The file mirrors memory after every change; a change whose save fails is
// undone in memory. A file that does not parse or has another schema is
// copied aside (links.json.corrupt-<stamp>) and the store starts empty; a
// file that cannot be read fails the construction and is never overwritten.
//
// Thread-safe: readers share the lock, changes and their writes are
// serialised. Readers get copies.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/json_file.h"

namespace vorna::catalogs::casaos {

struct Link {
  std::string SourceID;
  std::string AppID;
  std::string Name;
  std::string InstalledVersion;
  std::string InstalledAt;
  std::string UpdatedAt;
};

struct LinkStoreOptions {
  NowFn now = systemNow();
  core::FileWriter write;  // default: the atomic writer
};

class LinkStore {
 public:
  // <dataDir>/casaos/links.json; the folder is created (0700) and the file loaded.
  static Result<std::unique_ptr<LinkStore>> New(const std::string& dataDir, LinkStoreOptions opts = {});

  const std::string& path() const { return file_->path(); }
  // Sorted by source ID in byte order.
  std::vector<Link> List() const;
  std::optional<Link> Get(std::string_view sourceID) const;
  // Validates, stamps (installedAt kept when given, updatedAt now) and saves.
  Status Put(Link link);
  Result<bool> Delete(std::string_view sourceID);
  // Removes the link installed under this VRA application ID; the hook the
  // application uninstall calls.
  Result<bool> DeleteByAppID(std::string_view appID);

 private:
  LinkStore(std::unique_ptr<core::JsonFile<std::map<std::string, Link>>> file, LinkStoreOptions opts);
  Status saveLocked() const;

  std::unique_ptr<core::JsonFile<std::map<std::string, Link>>> file_;
  LinkStoreOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Link> links_;
};

// A link whose source ID is valid and whose app ID is the internal ID of it.
Status validateLink(const Link& link);

}  // namespace vorna::catalogs::casaos
