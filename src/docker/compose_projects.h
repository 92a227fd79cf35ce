// The routes of Compose projects: the list, creation from YAML, reading and
// writing a project's Compose file (applied at once), and the project
// actions up, start, build, stop, cleanup and delete. Compose runs as
// `docker compose` when the plugin answers and as `docker-compose`
// otherwise, with an argument vector, in the project's folder, talking to
// the same engine socket as Vorna.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/store.h"
#include "docker/errors.h"
#include "docker/service.h"

namespace vorna::docker {

struct ComposeOptions {
  // Limit of the actions that run Compose or walk containers.
  std::chrono::minutes actionLimit{30};
  // Output of one Compose run kept for the reply and the log.
  size_t maxOutput = size_t(1) << 20;
};

// How to run Compose: the program and the arguments before the project's.
struct ComposeCommand {
  std::string program;
  std::vector<std::string> prefix;
};
// `docker compose` when that answers its version, else `docker-compose`;
// nullopt when neither exists.
std::optional<ComposeCommand> detectComposeCommand(const Context& ctx);

// Runs Compose for `project` with its files in `workingDir`; the output is
// returned on failure too.
struct ComposeRun {
  std::string output;
  std::optional<CommandFailure> failure;
};
ComposeRun runDockerComposeFiles(const Context& ctx, const ComposeCommand& cmd, const std::string& socketPath,
                                 const std::string& project, const std::vector<std::string>& files,
                                 const std::string& workingDir, const std::vector<std::string>& args,
                                 size_t maxOutput);

// Compose's own rule for project names: lower-case letters, digits, "_"
// and "-", beginning with a letter or digit.
bool validComposeProjectName(std::string_view name);

// Of `managed`, the paths a project delete may remove: regular files (not
// links) inside `projectDir` (also after resolving links of its folders)
// that Vorna wrote or that `confirmed` names (a path, or a name relative to
// the project folder).
std::vector<std::string> composeDeletableFiles(const std::vector<std::string>& managed, const std::string& projectDir,
                                               const std::vector<std::string>& written,
                                               const std::vector<std::string>& confirmed);

void attachComposeProjects(Service& svc, core::Store& store, ComposeOptions opts = {});

}  // namespace vorna::docker
