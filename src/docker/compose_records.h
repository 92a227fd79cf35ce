// Compose projects as the engine's containers reveal them (the labels that
// `docker compose` sets) merged with the remembered project records, so a
// project whose containers are all gone stays listed and can be started
// again from its files. Every listing writes what the labels say into the
// records; the store writes its file only when a record changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "docker/config_records.h"
#include "docker/records.h"

namespace vorna::core {
class Store;
}

namespace vorna::docker {

inline constexpr const char* kLabelComposeProject = "com.docker.compose.project";
inline constexpr const char* kLabelComposeConfigFiles = "com.docker.compose.project.config_files";
inline constexpr const char* kLabelComposeWorkingDir = "com.docker.compose.project.working_dir";
inline constexpr const char* kLabelComposeService = "com.docker.compose.service";

struct ComposeContainerRef {
  std::string ID, Name, State;
};

// One project as the browser sees it.
struct ComposeProject {
  std::string Name;
  std::string State;  // running, partial, stopped, abnormal, not_created
  int Running = 0, Stopped = 0, Abnormal = 0, ContainerNum = 0;
  int64_t CreatedUnix = 0;
  std::string Created;
  std::string ConfigFiles;
  std::string WorkingDir;
  std::optional<std::vector<ComposeContainerRef>> Containers;  // nullopt: known from its record only
  Json toJSON() const;
};

// Where the project records live (the main configuration). Thread-safe.
class ComposeRecordStore {
 public:
  virtual ~ComposeRecordStore() = default;
  virtual std::vector<ComposeProjectRecord> list() const = 0;
  // Merges the record; writes only when something changed.
  virtual Status upsert(const ComposeProjectRecord& record) = 0;
};
// The records of the store's `compose_projects`.
std::shared_ptr<ComposeRecordStore> composeRecordsInStore(core::Store& store);

std::vector<ComposeProject> composeProjectsFromContainers(const std::vector<ContainerRaw>& containers);
std::vector<std::string> composeProjectConfigFiles(std::string_view label);
ComposeProjectRecord composeProjectRecordFromContainers(std::string_view name,
                                                              const std::vector<ContainerRaw>& containers);
std::optional<ComposeProjectRecord> composeProjectRecordFromInspect(const ContainerInspect& inspect);
// Upserts a record with a non-blank name; nothing (success) otherwise.
Status persistComposeProjectRecord(ComposeRecordStore& store, const ComposeProjectRecord& record);
// One record per project found in the containers; the first failure ends the walk.
Status persistComposeProjectsFromContainers(ComposeRecordStore& store, const std::vector<ContainerRaw>& containers);
std::vector<ComposeProject> mergeComposeProjects(const std::vector<ComposeProjectRecord>& stored,
                                                 const std::vector<ComposeProject>& live);
// Persists the containers' projects, then lists the merged projects sorted by name.
Result<std::vector<ComposeProject>> dockerComposeProjects(ComposeRecordStore& store,
                                                          const std::vector<ContainerRaw>& containers);

}  // namespace vorna::docker
