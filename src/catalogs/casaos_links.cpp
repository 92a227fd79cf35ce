#include "catalogs/casaos_links.h"

#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/casaos_ids.h"
#include "vra/state.h"

namespace vorna::catalogs::casaos {

namespace {

using LinkMap = std::map<std::string, Link>;

constexpr int kLinkSchema = 1;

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

Status decodeLink(const Json& j, Link& l) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into a CasaOS link");
  const std::pair<const char*, std::string*> fields[] = {
      {"sourceId", &l.SourceID},     {"appId", &l.AppID},             {"name", &l.Name},
      {"installedVersion", &l.InstalledVersion}, {"installedAt", &l.InstalledAt}, {"updatedAt", &l.UpdatedAt}};
  for (auto [key, field] : fields) {
    if (auto st = readString(j, key, *field); !st) return st;
  }
  return {};
}

Status linkFileFromJson(const Json& j, LinkMap& out) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into the CasaOS link file");
  int64_t schema = 0;
  if (auto st = readInt64(j, "schema", schema); !st) return st;
  if (schema != kLinkSchema) return fail("unsupported CasaOS link schema");
  LinkMap links;
  if (const Json* arr = findMember(j, "links"); arr && !arr->is_null()) {
    if (!arr->is_array()) return fail("json: cannot unmarshal " + jsonTypeName(*arr) + " into the CasaOS links");
    for (const Json& item : *arr) {
      Link l;
      if (auto st = decodeLink(item, l); !st) return st;
      // An invalid link is dropped; the next save rewrites the file without it.
      if (validateLink(l)) links[l.SourceID] = std::move(l);
    }
  }
  out = std::move(links);
  return {};
}

}  // namespace

Status validateLink(const Link& link) {
  if (!ValidSourceID(link.SourceID)) return fail("invalid CasaOS source ID");
  std::string app = trimSpace(link.AppID);
  if (app != InternalID(link.SourceID) || !vra::ValidAppID(app)) return fail("invalid CasaOS VRA application ID");
  return {};
}

LinkStore::LinkStore(std::unique_ptr<core::JsonFile<LinkMap>> file, LinkStoreOptions opts)
    : file_(std::move(file)), opts_(std::move(opts)) {}

Result<std::unique_ptr<LinkStore>> LinkStore::New(const std::string& dataDir, LinkStoreOptions opts) {
  std::string dir = trimSpace(dataDir);
  if (dir.empty()) return fail("CasaOS data directory is required");
  auto abs = absPath(dir);
  if (!abs) return fail(abs.error());
  std::string folder = joinPath(*abs, "casaos");
  if (auto st = mkdirAll(folder, 0700); !st) return fail(st.error());
  if (!opts.now) opts.now = systemNow();
  core::JsonFileOptions fo;
  fo.mode = 0600;
  fo.now = opts.now;
  if (opts.write) fo.write = opts.write;
  auto file = std::make_unique<core::JsonFile<LinkMap>>(joinPath(folder, "links.json"), linkFileToJson,
                                                        linkFileFromJson, fo);
  auto loaded = file->load({});
  switch (loaded.state) {
    case core::JsonFileState::kMissing:
    case core::JsonFileState::kLoaded:
      break;
    case core::JsonFileState::kRepaired:
      log::printf("[casaos] {} is damaged ({}); copied aside as {}, starting without install links", file->path(),
                  loaded.error.message(), loaded.backup);
      break;
    case core::JsonFileState::kKept:
    case core::JsonFileState::kUnreadable:
      // Never replaced by an empty store: the links it holds would be lost.
      return fail(loaded.error);
  }
  std::unique_ptr<LinkStore> store(new LinkStore(std::move(file), std::move(opts)));
  store->links_ = std::move(loaded.value);
  return store;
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

Status LinkStore::saveLocked() const { return file_->save(links_); }

Status LinkStore::Put(Link link) {
  if (auto st = validateLink(link); !st) return st;
  std::string now = formatRFC3339(opts_.now(), TimeZoneForm::kUTC, true);
  std::unique_lock lk(mu_);
  std::optional<Link> previous;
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
  auto it = links_.begin();
  while (it != links_.end() && it->second.AppID != id) ++it;
  if (it == links_.end()) return false;
  std::string key = it->first;
  Link removed = std::move(it->second);
  links_.erase(it);
  if (auto st = saveLocked(); !st) {
    links_[key] = std::move(removed);
    return fail(st.error());
  }
  return true;
}

}  // namespace vorna::catalogs::casaos
