/*
 * Keeps every tunnel record in one JSON file and rewrites the whole file on each change. open
 * reads and decodes the file once, sets aside a damaged copy or marks the store unusable, and
 * fills an in-memory map keyed by tunnelRuntimeKey. Reads take the shared lock and return copies;
 * each change takes the exclusive lock, edits the map, calls saveLocked, and on a failed save puts
 * the map back as it was. saveLocked refuses to write when start-up could not read the file.
 */
#include "tunnels/store.h"

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace vorna::tunnels {

namespace {

// The default writer replaces the file atomically with owner-only (0600) permissions.
Status defaultWrite(const std::string& path, std::string_view data) {
  AtomicWriteOptions o;
  o.mode = 0600;
  return writeFileAtomic(path, data, o);
}

// The file must be a JSON array; one undecodable item or a name that is not a known service fails
// the whole file, with the path in the message.
Result<std::vector<TunnelRecord>> decodeFile(const std::string& text, const std::string& path) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error().wrap(fmt::format("parse {}", path)));
  if (!doc->is_array())
    return fail(fmt::format("parse {}: json: cannot unmarshal {} into a list of tunnels", path, jsonTypeName(*doc)));
  std::vector<TunnelRecord> out;
  for (const auto& item : *doc) {
    auto r = decodeTunnelRecord(item);
    if (!r) return fail(r.error().wrap(fmt::format("parse {}", path)));
    r->name = trimSpace(r->name);
    if (!isService(r->name)) return fail(fmt::format("invalid tunnel name {} in {}", quote(r->name), path));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// The file path is fixed as dir/tunnels.json; without a writer the default atomic write is used.
TunnelStore::TunnelStore(std::string dir, StoreWriter write)
    : dir_(std::move(dir)), path_(joinPath(dir_, kTunnelsFileName)), write_(std::move(write)) {
  if (!write_) write_ = defaultWrite;
}

std::unique_ptr<TunnelStore> TunnelStore::open(const std::string& dir, StoreLoad& report, StoreWriter write) {
  std::unique_ptr<TunnelStore> s(new TunnelStore(dir, std::move(write)));
  // The report starts at its defaults, so a file that does not exist leaves it at kMissing and
  // yields an empty, usable store.
  report = {};
  auto text = readFile(s->path_);
  if (!text) {
    if (text.error().notFound()) return s;
    report.state = StoreLoadState::kUnreadable;
    report.error = text.error();
    // An unreadable file is kept as is: later saves refuse to run rather than overwrite it.
    s->usable_ = false;
    return s;
  }
  auto records = decodeFile(*text, s->path_);
  if (!records) {
    report.error = records.error();
    // A file that does not decode is copied to <path>.corrupt-<stamp>; parent directories are not
    // created because the file was just read from that directory.
    report.backup = s->path_ + ".corrupt-" + formatFileStamp(std::chrono::system_clock::now());
    AtomicWriteOptions o;
    o.mode = 0600;
    o.createParents = false;
    if (auto st = writeFileAtomic(report.backup, *text, o); !st) {
      // Without a copy the damaged file is the only one: keep it untouched.
      report.state = StoreLoadState::kUnreadable;
      report.error = st.error().wrap("copy damaged " + s->path_ + " aside");
      report.backup.clear();
      s->usable_ = false;
      return s;
    }
    // The store is repaired but empty; the damaged file itself stays until the next save replaces
    // it.
    report.state = StoreLoadState::kRepaired;
    return s;
  }
  report.state = StoreLoadState::kLoaded;
  for (auto& r : *records) {
    r = normalizeTunnelRecord(std::move(r));
    // Records with no creation stamp get a small synthetic one in load order (1, 2, …) so they
    // keep a stable order on later saves.
    if (r.createdAt.zero) r.createdAt = Stamp::at(int64_t(s->records_.size()) + 1);
    // A later record with the same runtime key replaces an earlier one.
    s->records_[tunnelRuntimeKey(r.name, r.instanceID)] = std::move(r);
  }
  return s;
}

std::vector<TunnelRecord> TunnelStore::listByTypeLocked(const std::string& service) const {
  std::vector<TunnelRecord> out;
  for (const auto& [_, r] : records_)
    if (r.name == service) out.push_back(r);
  // Stable sort, so records that tunnelRecordLess sees as equal keep map order; callers must
  // already hold the lock.
  std::stable_sort(out.begin(), out.end(), tunnelRecordLess);
  return out;
}

std::vector<TunnelRecord> TunnelStore::listByType(std::string_view service) const {
  std::shared_lock lk(mu_);
  return listByTypeLocked(trimSpace(service));
}

std::optional<TunnelRecord> TunnelStore::getInstanceLocked(const std::string& service, const std::string& idIn) const {
  // An empty id means "default". The key lookup is tried first and must also agree on the service
  // name; the linear scan then finds a record whose name and instance id match even if it sits
  // under a different key.
  std::string id = idIn.empty() ? "default" : idIn;
  if (auto it = records_.find(tunnelRuntimeKey(service, id)); it != records_.end() && it->second.name == service)
    return it->second;
  for (const auto& [_, r] : records_)
    if (r.name == service && r.instanceID == id) return r;
  return std::nullopt;
}

std::optional<TunnelRecord> TunnelStore::getInstance(std::string_view service, std::string_view instanceID) const {
  std::shared_lock lk(mu_);
  return getInstanceLocked(trimSpace(service), trimSpace(instanceID));
}

std::optional<TunnelRecord> TunnelStore::get(std::string_view service) const {
  // The default instance wins; otherwise the first record of the service in sorted order.
  if (auto r = getInstance(service, "default")) return r;
  auto all = listByType(service);
  if (all.empty()) return std::nullopt;
  return all.front();
}

size_t TunnelStore::countByType(std::string_view service) const {
  std::shared_lock lk(mu_);
  std::string svc = trimSpace(service);
  return size_t(std::count_if(records_.begin(), records_.end(), [&](const auto& e) { return e.second.name == svc; }));
}

Status TunnelStore::saveLocked() const {
  // An unusable store never writes, so a file that could not be read is never replaced.
  if (!usable_) return fail(fmt::format("{} could not be read at start-up; it is not overwritten", path_));
  Json doc = Json::array();
  // Services are written in kServices order and each service's records in sorted order, so the
  // file layout does not depend on map order.
  for (auto svc : kServices)
    for (const auto& r : listByTypeLocked(std::string(svc))) doc.push_back(encodeTunnelRecord(r));
  if (auto st = mkdirAll(dir_, 0755); !st) return st;
  return write_(path_, dumpIndentHTMLSafe(doc));
}

Status TunnelStore::put(TunnelRecord r) {
  if (!isService(trimSpace(r.name))) return fail(unsupportedTunnel(r.name));
  r = normalizeTunnelRecord(std::move(r));
  if (r.createdAt.zero) r.createdAt = Stamp::now();
  std::unique_lock lk(mu_);
  std::string key = tunnelRuntimeKey(r.name, r.instanceID);
  std::optional<TunnelRecord> old;
  if (auto it = records_.find(key); it != records_.end()) old = it->second;
  records_[key] = std::move(r);
  // The previous record, or its absence, is restored if the save fails.
  if (auto st = saveLocked(); !st) {
    // Memory never shows a change that is not on disk.
    if (old)
      records_[key] = std::move(*old);
    else
      records_.erase(key);
    return st;
  }
  return {};
}

Status TunnelStore::putMany(std::vector<TunnelRecord> records) {
  if (records.empty()) return {};
  // Every record is checked before the lock is taken, so one bad name rejects the whole batch with
  // nothing changed; later duplicates in the batch overwrite earlier ones.
  for (auto& r : records) {
    if (!isService(trimSpace(r.name))) return fail(unsupportedTunnel(r.name));
    r = normalizeTunnelRecord(std::move(r));
    if (r.createdAt.zero) r.createdAt = Stamp::now();
  }
  std::unique_lock lk(mu_);
  // A copy of the whole map is kept so a failed save can undo every record in the batch at once.
  auto before = records_;
  for (auto& r : records) records_[tunnelRuntimeKey(r.name, r.instanceID)] = std::move(r);
  if (auto st = saveLocked(); !st) {
    records_ = std::move(before);
    return st;
  }
  return {};
}

Status TunnelStore::deleteInstanceIfMultiple(std::string_view service, std::string_view instanceID) {
  std::string svc = trimSpace(service);
  std::string id = trimSpace(instanceID);
  if (id.empty()) id = "default";
  std::unique_lock lk(mu_);
  std::string key = tunnelRuntimeKey(svc, id);
  auto it = records_.find(key);
  // Only the exact key is tried here; then the count must be at least two, so the last instance of
  // a service can never be deleted.
  if (it == records_.end() || it->second.name != svc) return fail(instanceNotFound());
  size_t count = size_t(std::count_if(records_.begin(), records_.end(), [&](const auto& e) { return e.second.name == svc; }));
  if (count < 2) return fail(instanceRequired());
  TunnelRecord old = it->second;
  records_.erase(it);
  if (auto st = saveLocked(); !st) {
    records_[key] = std::move(old);
    return st;
  }
  return {};
}

Result<TunnelRecord> TunnelStore::updateInstance(std::string_view service, std::string_view instanceID,
                                                 const Change& change) {
  std::string svc = trimSpace(service);
  if (!isService(svc)) return fail(unsupportedTunnel(svc));
  std::string id = trimSpace(instanceID);
  if (id.empty()) id = "default";
  std::unique_lock lk(mu_);
  // A snapshot of the map is taken before any change; if the change function fails, the map was
  // never touched, and a failed save restores the snapshot.
  auto before = records_;
  TunnelRecord r;
  if (auto found = getInstanceLocked(svc, id)) {
    r = std::move(*found);
  } else {
    // A missing instance starts as a new record in the stopped state, so the change always sees a
    // record to edit.
    r.name = svc;
    r.instanceID = id;
    r.desiredState = "stopped";
  }
  if (auto st = change(r); !st) return fail(st.error());
  r = normalizeTunnelRecord(std::move(r));
  // The key is computed after normalising, from the record as the change left it.
  records_[tunnelRuntimeKey(r.name, r.instanceID)] = r;
  if (auto st = saveLocked(); !st) {
    records_ = std::move(before);
    return fail(st.error());
  }
  return r;
}

}  // namespace vorna::tunnels
