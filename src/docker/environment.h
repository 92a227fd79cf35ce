// Whether a usable Docker engine answers at the configured socket: the
// environment status that every Docker route checks first.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "docker/engine_client.h"
#include "docker/settings.h"

namespace vorna::docker {

struct EnvStatus {
  bool Available = false;
  std::string State;
  std::string Message;
  std::string Socket;
  std::string Version;
  std::string APIVersion;
  std::string OS;
  std::string Arch;

  bool ready() const { return State == "ready"; }
  Json toJSON() const;
};

inline constexpr const char* kStateReady = "ready";
inline constexpr const char* kMsgReady = "Docker 环境已就绪";

// A failed probe as a state and its message (table of the probe); an absent
// error gives ("ready", "").
std::pair<std::string, std::string> classifyDockerError(const EngineError* err);

// The probe: never fails, every outcome is a state. The socket path is
// always filled in.
EnvStatus dockerEnvironmentStatus(const Context& ctx, const Settings& settings);

}  // namespace vorna::docker
