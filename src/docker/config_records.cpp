#include "docker/config_records.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"

namespace vorna::docker {

std::string normalizeDockerUpdateInterval(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  if (v == "12" || v == "24" || v == "48" || v == "72" || v == "120" || v == "168") return v;
  if (v == "0" || v == "off" || v == "none" || v == "never") return "never";
  return "168";
}

std::string dockerUpdateCheckInterval(const core::Config& c) {
  return normalizeDockerUpdateInterval(c.DockerUpdateCheckInterval);
}

Status setDockerUpdateCheckInterval(core::Store& store, const std::string& value) {
  std::string v = normalizeDockerUpdateInterval(value);
  return store.mutate([&](core::Config& c) -> Status {
    c.DockerUpdateCheckInterval = v;
    return {};
  });
}

core::ComposeProjectRecord normalizeComposeProjectRecord(const core::ComposeProjectRecord& r) {
  auto cleanDir = [](std::string_view p) {
    std::string t = trimSpace(p);
    return t.empty() ? t : cleanPath(t);
  };
  core::ComposeProjectRecord out;
  out.Name = trimSpace(r.Name);
  out.ProjectDir = cleanDir(r.ProjectDir);
  out.WorkingDir = cleanDir(r.WorkingDir);
  for (const auto& f : r.ConfigFiles) {
    std::string c = cleanDir(f);
    if (c.empty()) continue;
    if (std::find(out.ConfigFiles.begin(), out.ConfigFiles.end(), c) == out.ConfigFiles.end())
      out.ConfigFiles.push_back(std::move(c));
  }
  out.CreatedUnix = r.CreatedUnix;
  return out;
}

std::vector<core::ComposeProjectRecord> composeProjects(const core::Config& c) {
  std::vector<core::ComposeProjectRecord> out = c.ComposeProjects;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::optional<core::ComposeProjectRecord> findComposeProject(const core::Config& c, std::string_view name) {
  std::string want = trimSpace(name);
  for (const auto& r : c.ComposeProjects)
    if (trimSpace(r.Name) == want) return r;
  return std::nullopt;
}

Status upsertComposeProject(core::Store& store, const core::ComposeProjectRecord& record, WallTime now) {
  core::ComposeProjectRecord rec = normalizeComposeProjectRecord(record);
  if (rec.Name.empty()) return fail("Compose project name is required");
  // The merged record as it would be stored; nothing is written when it
  // equals the stored one.
  auto merged = [&](const core::Config& c) -> std::optional<core::ComposeProjectRecord> {
    for (const auto& stored : c.ComposeProjects) {
      core::ComposeProjectRecord cur = normalizeComposeProjectRecord(stored);
      if (cur.Name != rec.Name) continue;
      core::ComposeProjectRecord m = rec;
      if (m.ProjectDir.empty()) m.ProjectDir = cur.ProjectDir;
      if (m.WorkingDir.empty()) m.WorkingDir = cur.WorkingDir;
      if (m.ConfigFiles.empty()) m.ConfigFiles = cur.ConfigFiles;
      if (m.CreatedUnix == 0) m.CreatedUnix = cur.CreatedUnix;
      if (m == cur) return std::nullopt;
      return m;
    }
    core::ComposeProjectRecord m = rec;
    if (m.CreatedUnix == 0) m.CreatedUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return m;
  };
  if (!merged(*store.snapshot())) return {};
  return store.mutate([&](core::Config& c) -> Status {
    auto m = merged(c);
    if (!m) return {};
    for (auto& stored : c.ComposeProjects) {
      if (normalizeComposeProjectRecord(stored).Name == m->Name) {
        stored = std::move(*m);
        return {};
      }
    }
    c.ComposeProjects.push_back(std::move(*m));
    return {};
  });
}

std::pair<bool, Status> deleteComposeProject(core::Store& store, const std::string& name) {
  std::string want = trimSpace(name);
  if (want.empty() || !findComposeProject(*store.snapshot(), want)) return {false, {}};
  bool removed = false;
  auto st = store.mutate([&](core::Config& c) -> Status {
    auto& list = c.ComposeProjects;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return trimSpace(r.Name) == want; });
    if (it == list.end()) return {};
    list.erase(it);
    removed = true;
    return {};
  });
  if (!st) return {false, st};
  return {removed, {}};
}

}  // namespace vorna::docker
