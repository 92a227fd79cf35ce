/*
 * Reads the Docker settings from a name lookup, each unset name becoming an empty string, and
 * derives the engine socket path from them.
 */
#include "docker/settings.h"

#include "base/strings.h"

namespace vorna::docker {

Settings Settings::fromLookup(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  auto get = [&](std::string_view name) { return lookup(name).value_or(std::string()); };
  Settings s;
  s.dockerSocket = get("DOCKER_SOCKET");
  s.dockerHost = get("DOCKER_HOST");
  s.pullTimeout = get("VORNA_DOCKER_PULL_TIMEOUT");
  s.pullHeaderTimeout = get("VORNA_DOCKER_PULL_HEADER_TIMEOUT");
  s.pullBackoff = get("VORNA_DOCKER_PULL_BACKOFF");
  s.pullRetries = get("VORNA_DOCKER_PULL_RETRIES");
  s.daemonConfig = get("DOCKER_DAEMON_CONFIG");
  return s;
}

std::string dockerSocketPath(const Settings& s) {
  std::string socket = trimSpace(s.dockerSocket);
  if (!socket.empty()) return socket;
  std::string host = trimSpace(s.dockerHost);
  if (host.empty()) return std::string(kDefaultDockerSocket);
  // A TCP address stays as written: the probe refuses it by name.
  if (hasPrefix(host, "unix://")) return host.substr(7);
  return host;
}

}  // namespace vorna::docker
