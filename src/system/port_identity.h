// The identity tier of the port and Docker icons: finds the installed
// application that owns a listening service and copies its icon into the
// icon cache under the caller's key. The match is cautious: five kinds of
// evidence in a fixed order (PID, port, image, container name, process
// name), giving up at the first kind that points at more than one
// application.
//
// Applications come from providers: the VRA application manager and the
// fnOS registry register one each (addProvider, during start-up) when they
// exist; without providers nothing is ever recognised. The system subsystem
// offers the one PortIconIdentity through Host, both as itself (for
// providers) and as docker::PortIconIdentityResolver (for callers).
//
// Thread-safety: addProvider only during start-up; resolve from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docker/icons.h"

namespace vorna::system {

struct PortIconIdentityCandidate {
  std::string Provider;  // "vra" or "fnos"
  std::string ID, Name, Runtime;
  int32_t PID = 0;
  std::vector<int> Ports;
};

// One source of installed applications.
class PortIconIdentityProvider {
 public:
  virtual ~PortIconIdentityProvider() = default;
  // The applications now (built anew on every call, under the source's lock).
  virtual std::vector<PortIconIdentityCandidate> candidates() = 0;
  // The icon file of one application of this provider.
  virtual Result<std::string> iconPath(const std::string& id) = 0;
};

struct PortIconIdentityCache {
  // Stores validated icon bytes under key; returns the cache reference.
  std::function<Result<std::string>(const std::string& key, const std::string& ext, const std::string& data,
                                    const std::string& protocol)>
      save;
  // Records one resolution in the icon diagnostics.
  std::function<void(const std::string& key, const docker::DockerIconResult& result, const std::string& failureClass,
                     std::chrono::nanoseconds duration)>
      record;
};

class PortIconIdentity : public docker::PortIconIdentityResolver {
 public:
  explicit PortIconIdentity(PortIconIdentityCache cache);
  // Start-up only. A provider named "vra" or "fnos" answers for that kind.
  void addProvider(std::string provider, std::shared_ptr<PortIconIdentityProvider> p);
  docker::DockerIconResult resolve(const Context& ctx, const docker::PortIconTarget& target, const std::string& key,
                                   const std::string& protocol) override;
  std::vector<PortIconIdentityCandidate> candidates() const;

 private:
  PortIconIdentityCache cache_;
  std::vector<std::pair<std::string, std::shared_ptr<PortIconIdentityProvider>>> providers_;
};

// The pure parts (exposed for tests).
std::string normalizeSystemPortIconIdentityAlias(std::string_view text);
std::set<std::string> systemPortIconImageIdentityAliases(std::string_view image);
std::set<std::string> systemPortIconContainerNameIdentityAliases(std::string_view name);
std::optional<std::string> systemPortIconProcessIdentityAlias(std::string_view processName);
std::optional<PortIconIdentityCandidate> matchSystemPortIconIdentity(
    const std::vector<PortIconIdentityCandidate>& candidates, const docker::PortIconTarget& target);
Result<std::string> readSystemPortIconIdentityFile(const std::string& path);

}  // namespace vorna::system
