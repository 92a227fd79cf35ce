// Docker evidence for the port snapshot: the host ports the engine's
// containers publish and the ports host-network containers hint at, read as
// graded claims (never proof), and the association of one port row with
// those claims.
//
// The engine is reached through three functions so tests can give a fake.
// Reads keep nothing between calls; at most 32 containers are inspected per
// call, 4 at a time, each within 4 s and all within 15 s.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "docker/environment.h"
#include "docker/records.h"
#include "system/ports.h"

namespace vorna::system {

struct DockerMapView {
  std::string ContainerID, ContainerName, Image;
  int ContainerPort = 0, HostPort = 0;
  std::string HostIP, Protocol, State, Status;
  bool HostPortKnown = false, ContainerRunning = false, MappingActive = false;
  std::string Source, NetworkMode;
  bool MappingMismatch = false, OwnershipConflict = false;
  std::string HostIPMatch;
  bool OwnerIsDockerProxy = false;
  std::vector<std::string> Evidence;
  Json json() const;
};

struct DockerIndex {
  std::map<std::string, std::vector<DockerMapView>> Published, HostNetwork;
  bool Complete = false;
  std::vector<std::string> Reasons;
};

struct DockerEngine {
  std::function<docker::EnvStatus(const Context&)> status;
  // Failures carry the engine's error text.
  std::function<Result<std::vector<docker::ContainerRaw>>(const Context&)> list;
  std::function<Result<docker::ContainerInspect>(const Context&, const std::string& id)> inspect;
  std::chrono::milliseconds budget{15000}, perInspect{4000};
};

std::string systemPortDockerKey(const std::string& protocol, int port);
int systemPortDockerParsePort(const std::string& text);
// (protocol, port); port 0 when the key is not valid.
std::pair<std::string, int> systemPortDockerParsePortKey(const std::string& text);
std::string systemPortDockerBindingAddressIdentity(const std::string& address);
bool systemPortDockerBindingAddressCompatible(const std::string& a, const std::string& b);
// Port clues of a host-network container: key → evidence lines.
std::map<std::string, std::vector<std::string>> systemPortDockerInferHostNetworkPorts(
    const docker::ContainerInspect& inspect);

std::pair<PortDockerView, DockerIndex> systemPortDockerMappings(const Context& ctx, const DockerEngine& engine);

bool systemPortDockerProxyOwner(const std::vector<std::string>& ownerNames);
std::string systemPortDockerHostIPMatch(const std::string& localAddress, const std::string& dockerAddress);

// Fills the association fields and the preferred Docker record of a row.
void resolveSystemPortAssociations(const DockerIndex& index, const PortGroup& group, PortView& row);

}  // namespace vorna::system
