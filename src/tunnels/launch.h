// Starting guards: a detached copy of the program (its own session, null
// standard streams, no inherited descriptor) that either keeps running past
// the start probe, or ends at once with exit code 0 because another guard
// holds the key's lock; then the running guard is kept when it serves the same
// run, or killed and replaced.
//
// The launcher reaps the guards it started (reapFinishedGuards), so none is
// left a zombie while the program runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tunnels/sidecar.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

struct LaunchOptions {
  // The program to run in guard mode; empty: the running program.
  std::string guardExecutable;
  // The environment the guard starts from (NAME=value); empty: this
  // process's environment without its secrets.
  std::vector<std::string> baseEnv;
  SidecarTiming timing;
};

std::vector<std::string> sidecarGuardEnv(const std::vector<std::string>& env, const std::string& dataDir,
                                         const std::string& binaryPath, const ManagedToolSpec& spec);

// None when a new guard runs; kErrAlreadyRunning when a running guard of the
// same run was kept; or a failure.
Status launchSidecarGuard(const std::string& dataDir, const std::string& binaryPath, const ManagedToolSpec& spec,
                          const LaunchOptions& opts);
Status startSidecarGuard(const std::string& dataDir, const std::string& binaryPath, const ManagedToolSpec& spec,
                         const LaunchOptions& opts);
Result<bool> reconcileSidecarGuard(const std::string& dataDir, const std::string& binaryPath,
                                   const ManagedToolSpec& spec, const LaunchOptions& opts);
Status stopSidecarGuardProcess(const SidecarLockState& s, const SidecarTiming& timing);

// Reaps guards started by this process that have ended.
void reapFinishedGuards();

}  // namespace vorna::tunnels
