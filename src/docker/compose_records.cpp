/*
 * Builds the Compose project listing from the engine's containers and keeps matching project
 * records in a ComposeRecordStore. Containers are grouped by their trimmed project label into
 * counts and a derived state, while the same labels are turned into records and upserted.
 * dockerComposeProjects does the upserts first and then merges every stored record with the live
 * projects, so a project with no containers left is still listed. StoreRecords adapts core::Store
 * to the record-store interface.
 */
#include "docker/compose_records.h"

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/strings.h"
#include "core/store.h"
#include "docker/config_records.h"
#include "docker/time_text.h"

namespace vorna::docker {

namespace {

// A missing key gives an empty string, which callers treat as having no label.
std::string label(const LabelMap& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// Only the first name is kept, with one leading "/" dropped, e.g. "/web-1" becomes "web-1"; no
// names gives "".
std::string firstName(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const std::string& n = names.front();
  return hasPrefix(n, "/") ? n.substr(1) : n;
}

// The cleaned folder of a config file serves as ProjectDir and as the fallback WorkingDir.
std::string folderOf(const std::string& file) { return cleanPath(dirName(file)); }

class StoreRecords final : public ComposeRecordStore {
 public:
  explicit StoreRecords(core::Store& store) : store_(store) {}
  // Each call reads a fresh snapshot of the store, so the result reflects the latest upserts.
  std::vector<ComposeProjectRecord> list() const override { return composeProjects(*store_.snapshot()); }
  Status upsert(const ComposeProjectRecord& record) override {
    // The current wall-clock time is passed along with the record.
    return upsertComposeProject(store_, record, std::chrono::system_clock::now());
  }

 private:
  core::Store& store_;
};

}  // namespace

// A nullopt Containers is written as JSON null, not an empty array, which marks a project known
// only from its record.
Json ComposeProject::toJSON() const {
  Json j = Json::object();
  j["name"] = Name;
  j["state"] = State;
  j["running"] = Running;
  j["stopped"] = Stopped;
  j["abnormal"] = Abnormal;
  j["container_count"] = ContainerNum;
  j["created_unix"] = CreatedUnix;
  j["created"] = Created;
  j["config_files"] = ConfigFiles;
  j["working_dir"] = WorkingDir;
  if (Containers) {
    Json list = Json::array();
    for (const auto& c : *Containers) list.push_back(Json{{"id", c.ID}, {"name", c.Name}, {"state", c.State}});
    j["containers"] = std::move(list);
  } else {
    j["containers"] = nullptr;
  }
  return j;
}

std::shared_ptr<ComposeRecordStore> composeRecordsInStore(core::Store& store) {
  return std::make_shared<StoreRecords>(store);
}

// Projects keep the order in which their names first appear, and `index` maps each name to its
// slot. Created, config files and working dir come from the first container of each project only.
// The state is compared in lower case, and every non-running state counts as stopped. For example,
// running, exited and dead give Running 1, Stopped 2 and Abnormal 1, so the state is "abnormal";
// running plus exited alone gives "partial".
std::vector<ComposeProject> composeProjectsFromContainers(const std::vector<ContainerRaw>& containers) {
  std::vector<ComposeProject> projects;
  std::map<std::string, size_t> index;
  for (const auto& c : containers) {
    std::string name = trimSpace(label(c.Labels, kLabelComposeProject));
    if (name.empty()) continue;
    auto [it, fresh] = index.emplace(name, projects.size());
    if (fresh) {
      ComposeProject p;
      p.Name = name;
      p.CreatedUnix = c.Created;
      p.Created = rfc3339UTC(c.Created);
      p.ConfigFiles = label(c.Labels, kLabelComposeConfigFiles);
      p.WorkingDir = label(c.Labels, kLabelComposeWorkingDir);
      p.Containers.emplace();
      projects.push_back(std::move(p));
    }
    ComposeProject& p = projects[it->second];
    p.ContainerNum++;
    std::string state = toLower(c.State);
    if (state == "running") {
      p.Running++;
    } else {
      p.Stopped++;
      if (state == "dead" || state == "removing") p.Abnormal++;
    }
    p.Containers->push_back({c.ID, firstName(c.Names), c.State});
  }
  for (auto& p : projects) {
    if (p.Abnormal > 0) p.State = "abnormal";
    else if (p.Running > 0 && p.Stopped == 0) p.State = "running";
    else if (p.Running > 0) p.State = "partial";
    else if (p.Stopped > 0) p.State = "stopped";
    else p.State = "not_created";
  }
  return projects;
}

// Blank pieces are dropped, e.g. "a.yml, ,b.yml" gives ["a.yml", "b.yml"].
std::vector<std::string> composeProjectConfigFiles(std::string_view labelText) {
  std::vector<std::string> out;
  for (const auto& piece : split(labelText, ",")) {
    std::string f = trimSpace(piece);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Config files and working dir come from the first matching container that has them. CreatedUnix
// ends at the earliest positive time, and a leading zero is replaced: created times 0, 50, 30 give
// 0, then 50, then 30.
ComposeProjectRecord composeProjectRecordFromContainers(std::string_view name,
                                                              const std::vector<ContainerRaw>& containers) {
  std::string want = trimSpace(name);
  ComposeProjectRecord rec;
  rec.Name = want;
  bool first = true;
  for (const auto& c : containers) {
    if (trimSpace(label(c.Labels, kLabelComposeProject)) != want) continue;
    if (rec.ConfigFiles.empty()) rec.ConfigFiles = composeProjectConfigFiles(label(c.Labels, kLabelComposeConfigFiles));
    if (rec.WorkingDir.empty()) rec.WorkingDir = trimSpace(label(c.Labels, kLabelComposeWorkingDir));
    if (first) {
      rec.CreatedUnix = c.Created;
      first = false;
    } else if (rec.CreatedUnix == 0 || (c.Created > 0 && c.Created < rec.CreatedUnix)) {
      rec.CreatedUnix = c.Created;
    }
  }
  if (!rec.ConfigFiles.empty()) {
    // Without a working-dir label, the folder of the first config file is used instead.
    if (rec.WorkingDir.empty()) rec.WorkingDir = folderOf(rec.ConfigFiles.front());
    rec.ProjectDir = folderOf(rec.ConfigFiles.front());
  }
  return normalizeComposeProjectRecord(rec);
}

std::optional<ComposeProjectRecord> composeProjectRecordFromInspect(const ContainerInspect& inspect) {
  const LabelMap& labels = inspect.Config.Labels;
  std::string name = trimSpace(label(labels, kLabelComposeProject));
  if (labels.empty() || name.empty()) return std::nullopt;
  ComposeProjectRecord rec;
  rec.Name = name;
  rec.ConfigFiles = composeProjectConfigFiles(label(labels, kLabelComposeConfigFiles));
  rec.WorkingDir = trimSpace(label(labels, kLabelComposeWorkingDir));
  if (!rec.ConfigFiles.empty()) rec.ProjectDir = folderOf(rec.ConfigFiles.front());
  // A single inspect carries no creation time, so it stays 0, meaning unknown.
  rec.CreatedUnix = 0;
  return normalizeComposeProjectRecord(rec);
}

Status persistComposeProjectRecord(ComposeRecordStore& store, const ComposeProjectRecord& record) {
  if (trimSpace(record.Name).empty()) return {};
  return store.upsert(record);
}

// Names are deduplicated by linear search in first-seen order, so each project gets one record
// built from all of its containers.
Status persistComposeProjectsFromContainers(ComposeRecordStore& store, const std::vector<ContainerRaw>& containers) {
  std::vector<std::string> names;
  for (const auto& c : containers) {
    std::string name = trimSpace(label(c.Labels, kLabelComposeProject));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const auto& name : names) {
    auto st = persistComposeProjectRecord(store, composeProjectRecordFromContainers(name, containers));
    if (!st) return st;
  }
  return {};
}

// Stored records go in first, and a repeated name overwrites its earlier slot. A live project then
// replaces the counts, state and container list. Its created time, config files and working dir
// replace the record's only when they are non-empty, so the record's values survive blank labels.
// Live projects without a record are appended unchanged.
std::vector<ComposeProject> mergeComposeProjects(const std::vector<ComposeProjectRecord>& stored,
                                                 const std::vector<ComposeProject>& live) {
  std::vector<ComposeProject> out;
  std::map<std::string, size_t> index;
  for (const auto& r : stored) {
    std::string name = trimSpace(r.Name);
    if (name.empty()) continue;
    ComposeProject p;
    p.Name = name;
    p.State = "not_created";
    p.CreatedUnix = r.CreatedUnix;
    if (r.CreatedUnix > 0) p.Created = rfc3339UTC(r.CreatedUnix);
    p.WorkingDir = r.WorkingDir;
    p.ConfigFiles = join(r.ConfigFiles, ", ");
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) out.push_back(std::move(p));
    else out[it->second] = std::move(p);
  }
  for (const auto& l : live) {
    std::string name = trimSpace(l.Name);
    if (name.empty()) continue;
    auto it = index.find(name);
    if (it == index.end()) {
      index.emplace(name, out.size());
      out.push_back(l);
      continue;
    }
    ComposeProject& p = out[it->second];
    p.State = l.State;
    p.Running = l.Running;
    p.Stopped = l.Stopped;
    p.Abnormal = l.Abnormal;
    p.ContainerNum = l.ContainerNum;
    p.Containers = l.Containers;
    if (l.CreatedUnix > 0) {
      p.CreatedUnix = l.CreatedUnix;
      p.Created = l.Created;
    }
    if (!trimSpace(l.ConfigFiles).empty()) p.ConfigFiles = l.ConfigFiles;
    if (!trimSpace(l.WorkingDir).empty()) p.WorkingDir = l.WorkingDir;
  }
  // A stable sort keeps entries with equal names in their current order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<ComposeProject>> dockerComposeProjects(ComposeRecordStore& store,
                                                          const std::vector<ContainerRaw>& containers) {
  // A failed upsert ends the call before anything is listed.
  if (auto st = persistComposeProjectsFromContainers(store, containers); !st) return fail(st.error());
  return mergeComposeProjects(store.list(), composeProjectsFromContainers(containers));
}

}  // namespace vorna::docker
