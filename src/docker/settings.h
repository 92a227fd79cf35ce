// Where Docker management finds the engine and how it tunes image pulls: the
// values of the environment variables it reads, captured once at start-up by
// whoever owns the process environment and handed to the Service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::docker {

struct Settings {
  std::string dockerSocket;  // DOCKER_SOCKET
  std::string dockerHost;    // DOCKER_HOST
  // VORNA_DOCKER_PULL_TIMEOUT, _HEADER_TIMEOUT, _BACKOFF, _RETRIES as written.
  std::string pullTimeout;
  std::string pullHeaderTimeout;
  std::string pullBackoff;
  std::string pullRetries;
  std::string daemonConfig;  // DOCKER_DAEMON_CONFIG

  // Fills every field through `lookup` (name → value, nullopt when unset).
  static Settings fromLookup(const std::function<std::optional<std::string>(std::string_view)>& lookup);
};

inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";

// The engine's socket path: DOCKER_SOCKET (trimmed) when not blank; else
// DOCKER_HOST (trimmed) without its "unix://" prefix when it has one; else the
// default socket. A DOCKER_HOST of another scheme is returned as written.
std::string dockerSocketPath(const Settings& s);

}  // namespace vorna::docker
