// The records of Docker management kept in config.json: the Compose projects
// Vorna knows of and the image-update check interval, their JSON form and
// their typed operations. Reads take a snapshot;
// changes go through Store::mutate. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::docker {

// A Compose project Vorna knows of (config.json's `compose_projects`).
struct ComposeProjectRecord {
  std::string Name;
  std::string ProjectDir;
  std::vector<std::string> ConfigFiles;
  std::string WorkingDir;
  int64_t CreatedUnix = 0;

  bool operator==(const ComposeProjectRecord&) const = default;
};

Json composeProjectToJson(const ComposeProjectRecord& r);
Status composeProjectFromJson(const Json& j, ComposeProjectRecord& r);

// `compose_projects`: left out while empty.
extern const core::ConfigRecord<std::vector<ComposeProjectRecord>> kComposeProjects;
// `docker_update_check_interval`: "168" in a fresh file, empty (left out)
// in the file that replaces a damaged one.
extern const core::ConfigRecord<std::string> kDockerUpdateCheckInterval;

// One of "12", "24", "48", "72", "120", "168" or "never" for any text
// (trimmed, case-insensitive); unknown texts give "168".
std::string normalizeDockerUpdateInterval(std::string_view value);
// The stored interval, normalised (a hand-edited unknown value reads as "168").
std::string dockerUpdateCheckInterval(const core::Config& c);
Status setDockerUpdateCheckInterval(core::Store& store, const std::string& value);

// Trimmed name; directories and files trimmed and cleaned with POSIX path
// rules; blank and repeated config files dropped (first kept).
ComposeProjectRecord normalizeComposeProjectRecord(const ComposeProjectRecord& r);

// Sorted by name.
std::vector<ComposeProjectRecord> composeProjects(const core::Config& c);
std::optional<ComposeProjectRecord> findComposeProject(const core::Config& c, std::string_view name);
// Merges by name: empty fields of `record` keep the stored values; a new
// record without a time gets `now`. Nothing is written when nothing changes.
Status upsertComposeProject(core::Store& store, const ComposeProjectRecord& record, WallTime now);
// (removed, save result). Unknown or blank name: (false, ok), nothing written.
std::pair<bool, Status> deleteComposeProject(core::Store& store, const std::string& name);

}  // namespace vorna::docker
