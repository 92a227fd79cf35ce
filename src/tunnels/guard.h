// The guard: a detached copy of the program that keeps one tool process
// running for one runtime key. It holds the key's lock for its whole life,
// records itself in the lock state, adopts or replaces a tool process left by
// an earlier guard, and restarts its tool with a doubling back-off. SIGINT
// and SIGTERM end it cleanly (its own child killed, the lock released).
//
// The tool gets the guard's environment without VORNA_SIDECAR_* (and without
// the program's secrets); a cloudflared token reaches it only as TUNNEL_TOKEN
// in its environment, never in its arguments or the guard log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnels/sidecar.h"

namespace vorna::tunnels {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The whole guard process: its exit code (0, 1 or 2).
int runSidecarGuardProcess(const EnvLookup& env);

struct GuardRun {
  std::string dataDir, runtimeKey, name, version, configPath, configSHA256, binaryPath;
};

// The guard loop until ctx ends: none, kErrAlreadyRunning, or a failure.
Status runSidecarGuardForRuntime(const Context& ctx, const GuardRun& run, const SidecarTiming& timing);

struct ChildCommand {
  std::vector<std::string> args;         // after the executable
  std::vector<std::string> extraEnv;     // NAME=value entries added to the environment
  std::string description;               // for the log; never holds a secret
};
Result<ChildCommand> sidecarChildCommand(std::string_view name, const std::string& configPath);

// `env` without entries beginning with "VORNA_SIDECAR_".
std::vector<std::string> filterSidecarGuardEnv(const std::vector<std::string>& env);

std::chrono::milliseconds nextSidecarBackoff(std::chrono::milliseconds waited, const SidecarTiming& t);

}  // namespace vorna::tunnels
