// The engine's records as Docker management reads them (keys as the engine
// spells them; members not listed are ignored), their decoders, and the list
// calls. A member of the wrong type fails the whole decode, so an odd reply
// is reported instead of half read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "docker/engine_client.h"

namespace vorna::docker {

using LabelMap = std::map<std::string, std::string>;

struct PortRaw {
  std::string IP;
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;
  std::string Type;
};

struct ContainerRaw {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;
  std::string State;
  std::string Status;
  std::vector<PortRaw> Ports;
  LabelMap Labels;
  std::string NetworkMode;  // HostConfig.NetworkMode
};

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
};

struct ContainerInspect {
  std::string ID;
  std::string Name;
  std::string Image;
  struct {
    bool Running = false;
    std::string Status;
  } State;
  struct {
    std::string Hostname, Domainname, User;
    bool Tty = false, OpenStdin = false, StdinOnce = false;
    std::vector<std::string> Env, Cmd, Entrypoint;
    std::string WorkingDir;
    LabelMap Labels;
    std::vector<std::string> ExposedPorts;  // the map's keys ("80/tcp"), in the engine's order
  } Config;
  Json HostConfig;  // kept as the engine sent it, to recreate a container with it
  struct {
    std::map<std::string, std::vector<PortBinding>> Ports;
    std::map<std::string, std::vector<std::string>> NetworkAliases;  // network name → Aliases
  } NetworkSettings;
};

struct ImageRaw {
  std::string ID;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  int64_t Created = 0;
  int64_t Size = 0;
  int64_t SharedSize = 0;
  int64_t Containers = 0;
  LabelMap Labels;
};

struct NetworkEndpoint {
  std::string Name, EndpointID, MacAddress, IPv4Address, IPv6Address;
};

struct NetworkRaw {
  std::string ID, Name, Driver, Scope;
  bool Internal = false, Attachable = false, Ingress = false;
  std::vector<std::pair<std::string, NetworkEndpoint>> Containers;  // endpoint key → endpoint
  LabelMap Labels;
};

Result<ContainerRaw> containerRawFromJSON(const Json& j);
Result<ContainerInspect> containerInspectFromJSON(const Json& j);
Result<ImageRaw> imageRawFromJSON(const Json& j);
Result<NetworkRaw> networkRawFromJSON(const Json& j);
// A JSON array (or null, an empty list) of records.
Result<std::vector<ContainerRaw>> containerListFromJSON(const Json& j);
Result<std::vector<ImageRaw>> imageListFromJSON(const Json& j);
Result<std::vector<NetworkRaw>> networkListFromJSON(const Json& j);

// GET /containers/json?all=1, /images/json?all=1, /networks. A reply that does
// not decode fails with kind kDecodeKind.
EngineResult<std::vector<ContainerRaw>> listContainers(const Context& ctx, const EngineClient& c);
EngineResult<std::vector<ImageRaw>> listImages(const Context& ctx, const EngineClient& c);
EngineResult<std::vector<NetworkRaw>> listNetworks(const Context& ctx, const EngineClient& c);

// The reply of a call decoded with `decode`; a decoding failure becomes an
// EngineError of kind kDecodeKind.
template <class T, class F>
EngineResult<T> decodeReply(EngineResult<Json> reply, F decode) {
  if (!reply) return std::unexpected(reply.error());
  auto r = decode(*reply);
  if (!r) return std::unexpected(EngineError::transport(Error(r.error().message(), kDecodeKind)));
  return std::move(*r);
}

}  // namespace vorna::docker
