/*
 * Keeps install links in a map keyed by source ID and mirrors the whole map to a JSON file through
 * core::JsonFile. open() resolves the data directory, creates the profile's folder and builds the
 * JsonFile. The JsonFile encodes with linkFileToJson and decodes with a lambda that checks the
 * schema and drops invalid links; open() then loads the map. Put, Delete and DeleteByAppID change
 * the map under the exclusive lock, write it through saveLocked and restore the old entries when
 * the write fails, while List and Get take the shared lock. open must succeed before path, Put,
 * Delete or DeleteByAppID, which dereference file_.
 */
#include "catalogs/install_links.h"

#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "vra/state.h"

namespace vorna::catalogs {

// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace install_links {
namespace {

using LinkMap = std::map<std::string, Link>;

// The only schema value the decode lambda accepts; every save writes it.
constexpr int kLinkSchema = 1;

// Writes the six fields under the same keys decodeLink reads, so a saved link reads back
// unchanged.
Json linkToJson(const Link& l) {
  Json j = Json::object();
  j["sourceId"] = l.SourceID;
  j["appId"] = l.AppID;
  j["name"] = l.Name;
  j["installedVersion"] = l.InstalledVersion;
  j["installedAt"] = l.InstalledAt;
  j["updatedAt"] = l.UpdatedAt;
  return j;
}

Json linkFileToJson(const LinkMap& links) {
  Json arr = Json::array();
  for (const auto& [id, l] : links) arr.push_back(linkToJson(l));  // the map keeps byte order
  Json j = Json::object();
  j["schema"] = kLinkSchema;
  j["links"] = std::move(arr);
  return j;
}

// A non-object item fails with the profile's decodeSubject in the message; each key is read by
// readString into its field and the first failure is returned unchanged.
Status decodeLink(const Json& j, Link& l, const LinkStoreProfile& p) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into a " + p.decodeSubject + " link");
  const std::pair<const char*, std::string*> fields[] = {
      {"sourceId", &l.SourceID},     {"appId", &l.AppID},             {"name", &l.Name},
      {"installedVersion", &l.InstalledVersion}, {"installedAt", &l.InstalledAt}, {"updatedAt", &l.UpdatedAt}};
  for (auto [key, field] : fields) {
    if (auto st = readString(j, key, *field); !st) return st;
  }
  return {};
}

}  // namespace
}  // namespace install_links

// profile_ is a reference, so the profile must outlive the store.
LinkStore::LinkStore(const LinkStoreProfile& profile, LinkStoreOptions opts)
    : profile_(profile), opts_(std::move(opts)) {
  // Put calls opts_.now() without checking it, so an empty clock is replaced here.
  if (!opts_.now) opts_.now = systemNow();
}

// Both profile function pointers are called, so a profile must set validSourceID and internalID.
// The app ID is compared after trimming and must equal the internal ID derived from the source ID.
Status LinkStore::validateWith(const LinkStoreProfile& p, const Link& link) {
  if (!p.validSourceID(link.SourceID)) return fail(p.invalidSourceID);
  std::string app = trimSpace(link.AppID);
  if (app != p.internalID(link.SourceID) || !vra::ValidAppID(app)) return fail(p.invalidAppID);
  return {};
}

Status LinkStore::open(std::string_view dataDir) {
  using install_links::LinkMap;
  std::string dir = trimSpace(dataDir);
  if (dir.empty()) return fail(profile_.dataDirRequired);
  auto abs = absPath(dir);
  if (!abs) return fail(abs.error());
  std::string folder = joinPath(*abs, profile_.folder);
  if (auto st = mkdirAll(folder, 0700); !st) return st;
  core::JsonFileOptions fo;
  fo.mode = 0600;
  fo.now = opts_.now;
  // The writer is replaced only when the options supply one; otherwise JsonFileOptions keeps its
  // own.
  if (opts_.write) fo.write = opts_.write;
  auto decode = [this](const Json& j, LinkMap& out) -> Status {
    const LinkStoreProfile& p = profile_;
    if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into the " + p.decodeSubject + " link file");
    int64_t schema = 0;
    if (auto st = readInt64(j, "schema", schema); !st) return st;
    if (schema != install_links::kLinkSchema) return fail(p.unsupportedSchema);
    LinkMap links;
    // An absent or null links member yields an empty map rather than an error.
    if (const Json* arr = findMember(j, "links"); arr && !arr->is_null()) {
      if (!arr->is_array()) return fail("json: cannot unmarshal " + jsonTypeName(*arr) + " into the " + p.decodeSubject + " links");
      for (const Json& item : *arr) {
        Link l;
        // A malformed item fails the whole file, while a well-formed but invalid link only drops
        // out. Two items with the same source ID leave the later one in the map.
        if (auto st = install_links::decodeLink(item, l, p); !st) return st;
        // An invalid link is dropped; the next save rewrites the file without it.
        if (validate(l)) links[l.SourceID] = std::move(l);
      }
    }
    out = std::move(links);
    return {};
  };
  file_ = std::make_unique<core::JsonFile<LinkMap>>(joinPath(folder, "links.json"), install_links::linkFileToJson,
                                                    decode, fo);
  // Every case below that does not return takes loaded.value as the map.
  auto loaded = file_->load({});
  switch (loaded.state) {
    case core::JsonFileState::kMissing:
    case core::JsonFileState::kLoaded:
      break;
    case core::JsonFileState::kRepaired:
      log::printf("{} {} is damaged ({}); copied aside as {}, starting without install links", profile_.logTag,
                  file_->path(), loaded.error.message(), loaded.backup);
      break;
    case core::JsonFileState::kKept:
    case core::JsonFileState::kUnreadable:
      // Never replaced by an empty store: the links it holds would be lost.
      if (profile_.unreadableFails) return fail(loaded.error);
      log::printf("{} {} cannot be read ({}); starting without install links, changes are refused until a restart",
                  profile_.logTag, file_->path(), loaded.error.message());
      break;
  }
  links_ = std::move(loaded.value);
  return {};
}

std::vector<Link> LinkStore::List() const {
  std::shared_lock lk(mu_);
  std::vector<Link> out;
  out.reserve(links_.size());
  for (const auto& [id, l] : links_) out.push_back(l);
  return out;
}

std::optional<Link> LinkStore::Get(std::string_view sourceID) const {
  std::string id = trimSpace(sourceID);
  std::shared_lock lk(mu_);
  auto it = links_.find(id);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

// Callers must hold mu_ exclusively; the whole map is written each time.
Status LinkStore::saveLocked() const { return file_->save(links_); }

// Validation and the timestamp happen before the lock is taken. InstalledAt comes only from the
// given link: a blank one becomes now even when the stored link had an earlier time. UpdatedAt is
// always now.
Status LinkStore::Put(Link link) {
  if (auto st = validate(link); !st) return st;
  std::string now = formatRFC3339(opts_.now(), TimeZoneForm::kUTC, true);
  std::unique_lock lk(mu_);
  std::optional<Link> previous;
  // The prior entry is copied so a failed save can restore it, or erase the key when the link was
  // new.
  if (auto it = links_.find(link.SourceID); it != links_.end()) previous = it->second;
  if (trimSpace(link.InstalledAt).empty()) link.InstalledAt = now;
  link.UpdatedAt = now;
  std::string key = link.SourceID;
  links_[key] = std::move(link);
  if (auto st = saveLocked(); !st) {
    if (previous) {
      links_[key] = std::move(*previous);
    } else {
      links_.erase(key);
    }
    return st;
  }
  return {};
}

// Returns false without writing when the trimmed ID is absent, and true after a successful write;
// a failed write puts the link back and returns the error.
Result<bool> LinkStore::Delete(std::string_view sourceID) {
  std::string id = trimSpace(sourceID);
  std::unique_lock lk(mu_);
  auto it = links_.find(id);
  if (it == links_.end()) return false;
  Link removed = std::move(it->second);
  links_.erase(it);
  if (auto st = saveLocked(); !st) {
    links_[id] = std::move(removed);
    return fail(st.error());
  }
  return true;
}

Result<bool> LinkStore::DeleteByAppID(std::string_view appID) {
  std::string id = trimSpace(appID);
  std::unique_lock lk(mu_);
  std::vector<std::pair<std::string, Link>> removed;
  for (auto it = links_.begin(); it != links_.end();) {
    // The AppID comparison is exact against the trimmed argument. Without deleteEveryAppMatch only
    // the first match in map order is taken: with links a and b both under app X, only a is
    // removed.
    if (it->second.AppID != id || (!removed.empty() && !profile_.deleteEveryAppMatch)) {
      ++it;
      continue;
    }
    removed.emplace_back(it->first, std::move(it->second));
    it = links_.erase(it);
  }
  if (removed.empty()) return false;
  if (auto st = saveLocked(); !st) {
    // Every removed link goes back under its own key when the write fails.
    for (auto& [key, l] : removed) links_[key] = std::move(l);
    return fail(st.error());
  }
  return true;
}

}  // namespace vorna::catalogs
