/*
 * Stores and edits the Compose projects and the image-update check interval held in the shared
 * config, and converts project records to and from JSON. Readers work on a Config snapshot.
 * Writers normalise their input and compare it against a snapshot first, and only then go through
 * Store::mutate, where the same comparison is repeated on the live config. Project names are
 * matched after trimming.
 */
#include "docker/config_records.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"

namespace vorna::docker {
namespace {

// Evaluates a Status-returning expression and returns that status from the enclosing function on
// failure. The do-while makes the macro one statement, and the if-initializer keeps st_ local.
#define VORNA_TRY(expr)                      \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

}  // namespace

// Only the name is always written; empty strings, an empty file list and a zero time are left out.
Json composeProjectToJson(const ComposeProjectRecord& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  if (!r.ProjectDir.empty()) j["project_dir"] = r.ProjectDir;
  if (!r.ConfigFiles.empty()) j["config_files"] = core::jsonStringArray(r.ConfigFiles);
  if (!r.WorkingDir.empty()) j["working_dir"] = r.WorkingDir;
  if (r.CreatedUnix != 0) j["created_unix"] = r.CreatedUnix;
  return j;
}

Status composeProjectFromJson(const Json& j, ComposeProjectRecord& r) {
  // The type names are the ones the file's error messages have always given.
  VORNA_TRY(core::requireConfigObject(j, "core.ComposeProjectRecord"));
  // A null element is accepted and leaves r untouched, which in the list reader yields an
  // all-empty record.
  if (j.is_null()) return {};
  // Reading stops at the first field that fails and passes its error up.
  VORNA_TRY(readString(j, "name", r.Name));
  VORNA_TRY(readString(j, "project_dir", r.ProjectDir));
  VORNA_TRY(core::readConfigStringList(j, "config_files", r.ConfigFiles));
  VORNA_TRY(readString(j, "working_dir", r.WorkingDir));
  VORNA_TRY(readInt64(j, "created_unix", r.CreatedUnix));
  return {};
}

const core::ConfigRecord<std::vector<ComposeProjectRecord>> kComposeProjects{
    {"compose_projects", 300},
    {[](const std::vector<ComposeProjectRecord>& list, Json& file, std::string_view key) {
       // An empty list writes no key, so the file leaves compose_projects out.
       if (list.empty()) return;
       Json a = Json::array();
       for (const auto& r : list) a.push_back(composeProjectToJson(r));
       file[std::string(key)] = std::move(a);
     },
     [](const Json& file, std::string_view key, std::vector<ComposeProjectRecord>& out) -> Status {
       const Json* v = findMember(file, key);
       // A missing key leaves out as it was, while an explicit null empties it.
       if (!v) return {};
       if (v->is_null()) {
         out.clear();
         return {};
       }
       if (!v->is_array()) return fail(core::jsonFieldTypeError(*v, key, "[]core.ComposeProjectRecord"));
       // Elements decode into tmp and replace out only when all of them succeed, so one bad
       // element leaves the list unchanged.
       std::vector<ComposeProjectRecord> tmp;
       for (const auto& e : *v) {
         ComposeProjectRecord r;
         VORNA_TRY(composeProjectFromJson(e, r));
         tmp.push_back(std::move(r));
       }
       out = std::move(tmp);
       return {};
     }}};

const core::ConfigRecord<std::string> kDockerUpdateCheckInterval{
    {"docker_update_check_interval", 1400}, core::stringCodec(true), "168", ""};

std::string normalizeDockerUpdateInterval(std::string_view value) {
  // Example: " OFF " becomes off and maps to never, while "12h" is in neither set and falls back
  // to 168.
  std::string v = toLower(trimSpace(value));
  if (v == "12" || v == "24" || v == "48" || v == "72" || v == "120" || v == "168") return v;
  if (v == "0" || v == "off" || v == "none" || v == "never") return "never";
  return "168";
}

std::string dockerUpdateCheckInterval(const core::Config& c) {
  // The value is normalised on each read, so a hand-edited value reads as a valid one without the
  // file being rewritten.
  return normalizeDockerUpdateInterval(kDockerUpdateCheckInterval(c));
}

Status setDockerUpdateCheckInterval(core::Store& store, const std::string& value) {
  // The value is normalised before storing, so this setter only ever stores one of the seven
  // forms.
  std::string v = normalizeDockerUpdateInterval(value);
  return store.mutate([&](core::Config& c) -> Status {
    kDockerUpdateCheckInterval(c) = v;
    return {};
  });
}

ComposeProjectRecord normalizeComposeProjectRecord(const ComposeProjectRecord& r) {
  auto cleanDir = [](std::string_view p) {
    std::string t = trimSpace(p);
    // A blank path stays empty instead of being cleaned, so empty fields remain empty.
    return t.empty() ? t : cleanPath(t);
  };
  ComposeProjectRecord out;
  out.Name = trimSpace(r.Name);
  out.ProjectDir = cleanDir(r.ProjectDir);
  out.WorkingDir = cleanDir(r.WorkingDir);
  for (const auto& f : r.ConfigFiles) {
    std::string c = cleanDir(f);
    if (c.empty()) continue;
    // Duplicates are found after cleaning, so /a//b.yml/ and /a/b.yml count as one. The comparison
    // is case-sensitive.
    if (std::find(out.ConfigFiles.begin(), out.ConfigFiles.end(), c) == out.ConfigFiles.end())
      out.ConfigFiles.push_back(std::move(c));
  }
  out.CreatedUnix = r.CreatedUnix;
  return out;
}

std::vector<ComposeProjectRecord> composeProjects(const core::Config& c) {
  std::vector<ComposeProjectRecord> out = kComposeProjects(c);
  // Orders by the stored names byte by byte; the stable sort keeps equal names in their stored
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::optional<ComposeProjectRecord> findComposeProject(const core::Config& c, std::string_view name) {
  std::string want = trimSpace(name);
  // Both sides are trimmed, and the first match is returned as stored, not normalised.
  for (const auto& r : kComposeProjects(c))
    if (trimSpace(r.Name) == want) return r;
  return std::nullopt;
}

Status upsertComposeProject(core::Store& store, const ComposeProjectRecord& record, WallTime now) {
  ComposeProjectRecord rec = normalizeComposeProjectRecord(record);
  if (rec.Name.empty()) return fail("Compose project name is required");
  // The merged record as it would be stored; nothing is written when it
  // equals the stored one.
  auto merged = [&](const core::Config& c) -> std::optional<ComposeProjectRecord> {
    for (const auto& stored : kComposeProjects(c)) {
      ComposeProjectRecord cur = normalizeComposeProjectRecord(stored);
      if (cur.Name != rec.Name) continue;
      ComposeProjectRecord m = rec;
      if (m.ProjectDir.empty()) m.ProjectDir = cur.ProjectDir;
      if (m.WorkingDir.empty()) m.WorkingDir = cur.WorkingDir;
      if (m.ConfigFiles.empty()) m.ConfigFiles = cur.ConfigFiles;
      if (m.CreatedUnix == 0) m.CreatedUnix = cur.CreatedUnix;
      if (m == cur) return std::nullopt;
      return m;
    }
    ComposeProjectRecord m = rec;
    // A new record without a time takes now, in whole seconds since the epoch.
    if (m.CreatedUnix == 0) m.CreatedUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return m;
  };
  // Checking a snapshot first lets an unchanged record return without calling mutate at all.
  if (!merged(*store.snapshot())) return {};
  return store.mutate([&](core::Config& c) -> Status {
    // Merged again on the live config, which may have changed since the snapshot.
    auto m = merged(c);
    if (!m) return {};
    for (auto& stored : kComposeProjects(c)) {
      // The first stored record whose normalised name matches is replaced by the normalised merged
      // record.
      if (normalizeComposeProjectRecord(stored).Name == m->Name) {
        stored = std::move(*m);
        return {};
      }
    }
    kComposeProjects(c).push_back(std::move(*m));
    return {};
  });
}

std::pair<bool, Status> deleteComposeProject(core::Store& store, const std::string& name) {
  std::string want = trimSpace(name);
  // Blank or unknown names return before mutate, so nothing is written.
  if (want.empty() || !findComposeProject(*store.snapshot(), want)) return {false, {}};
  bool removed = false;
  auto st = store.mutate([&](core::Config& c) -> Status {
    auto& list = kComposeProjects(c);
    // Searched again under mutate. Only the first match is erased, and removed stays false if the
    // record disappeared after the snapshot.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return trimSpace(r.Name) == want; });
    if (it == list.end()) return {};
    list.erase(it);
    removed = true;
    return {};
  });
  // A failed mutate reports not removed, along with its error.
  if (!st) return {false, st};
  return {removed, {}};
}

}  // namespace vorna::docker

#undef VORNA_TRY
