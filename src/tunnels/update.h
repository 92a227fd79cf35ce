// The record of a kernel update task (one per service), as the admin API
// returns it and the tunnel window polls it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

inline constexpr const char* kErrUpdateInProgress = "kernel update already in progress";
inline constexpr const char* kErrUpdateUnsupported = "automatic kernel update is not supported";

struct ManagedToolUpdate {
  std::string id, name, state, message, error, currentVersion, targetVersion, version;
  int progress = 0;
  int64_t downloaded = 0, total = 0;
  std::string source;
  int instances = 0, restarted = 0;
  bool running = false, kernelPresent = false;
  Stamp startedAt, updatedAt, completedAt;
  bool rollbackAttempted = false, rollbackOK = false;
  std::string rollbackError;
};

Json encodeManagedToolUpdate(const ManagedToolUpdate& u);
bool updateStateBusy(std::string_view state);
// Whether `candidate` is a newer version than `current`; a "-" suffix ranks
// below its release ("2.6.4-rc1" < "2.6.4").
bool tunnelVersionNewer(std::string_view candidate, std::string_view current);

}  // namespace vorna::tunnels
