// Install links shared by the catalogue stores (CasaOS, 1Panel): which
// catalogue application a VRA application was installed from, kept in
// <data>/<folder>/links.json. Each store supplies its own identifiers and
// message texts through a LinkStoreProfile.
//
// The file mirrors memory after every change; a change whose save fails is
// undone in memory. A file that does not parse or has another schema is
// copied aside (links.json.corrupt-<stamp>) and the store starts empty. A
// file that cannot be read is never overwritten: depending on the profile
// the construction fails, or the store starts empty and refuses every save
// until a restart reads the file.
//
// Thread-safe: readers share the lock, changes and their writes are
// serialised. Readers get copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/json_file.h"

namespace vorna::catalogs {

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

// What differs between the catalogue stores.
struct LinkStoreProfile {
  std::string folder;  // below the data directory: "casaos", "onepanel"
  std::string logTag;  // "[casaos]"
  std::string dataDirRequired;
  std::string unsupportedSchema;
  std::string invalidSourceID;
  std::string invalidAppID;
  std::string decodeSubject;  // "CasaOS" in "into a CasaOS link"
  bool (*validSourceID)(std::string_view) = nullptr;
  std::string (*internalID)(std::string_view) = nullptr;
  // DeleteByAppID removes every link of the application instead of the first.
  bool deleteEveryAppMatch = false;
  // An unreadable file fails the construction instead of leaving the store
  // empty and read-only.
  bool unreadableFails = true;
};

class LinkStore {
 public:
  virtual ~LinkStore() = default;

  const std::string& path() const { return file_->path(); }
  // Sorted by source ID in byte order.
  std::vector<Link> List() const;
  std::optional<Link> Get(std::string_view sourceID) const;
  // Validates, stamps (installedAt kept when given, updatedAt now) and saves.
  Status Put(Link link);
  Result<bool> Delete(std::string_view sourceID);
  // Removes the link(s) installed under this VRA application ID; the hook the
  // application uninstall calls.
  Result<bool> DeleteByAppID(std::string_view appID);
  // A link whose source ID is valid and whose app ID is the internal ID of it.
  Status validate(const Link& link) const { return validateWith(profile_, link); }
  static Status validateWith(const LinkStoreProfile& profile, const Link& link);

 protected:
  LinkStore(const LinkStoreProfile& profile, LinkStoreOptions opts);
  // Creates the folder (0700) and loads the file.
  Status open(std::string_view dataDir);

 private:
  Status saveLocked() const;

  const LinkStoreProfile& profile_;
  LinkStoreOptions opts_;
  std::unique_ptr<core::JsonFile<std::map<std::string, Link>>> file_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Link> links_;
};

}  // namespace vorna::catalogs
