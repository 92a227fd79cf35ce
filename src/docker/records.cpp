/*
 * Turns the engine's JSON replies into the record structs of records.h and ties the three list
 * calls to the engine client. Each record decoder first requires an object, then reads its members
 * one at a time with the shared read helpers and returns at the first failure. Nested objects are
 * read only when present, so absent ones leave their fields at the struct defaults. listFromJSON
 * turns any single-record decoder into an array decoder, and decodeReply turns a decoding failure
 * into an engine error.
 */
#include "docker/records.h"

#include "docker/json_decode.h"

namespace vorna::docker {

namespace {

// Returns an empty, successful status for an object. Anything else becomes an error that names the
// JSON type found and the target: an array checked against "dockerPort" gives "json: cannot
// unmarshal <type> into dockerPort".
Status notObject(const Json& j, std::string_view what) {
  if (j.is_object()) return {};
  return fail(fmt::format("json: cannot unmarshal {} into {}", jsonTypeName(j), what));
}

// Applies one to each element in array order and returns on the first failing element with that
// element's error. A null array gives an empty list and a null element gives a default-constructed
// T, so [ {...}, null ] yields two entries, the second all defaults.
template <class T, class F>
Result<std::vector<T>> listFromJSON(const Json& j, F one, std::string_view what) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail(fmt::format("json: cannot unmarshal {} into []{}", jsonTypeName(j), what));
  // Reserving the array's size fits because every element, null or not, yields exactly one entry
  // unless the decode fails.
  out.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto r = one(e);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Decodes one element of a container's Ports array and stops at the first member that fails to
// read; both port numbers go into 16-bit fields.
Result<PortRaw> portFromJSON(const Json& j) {
  DOCKER_TRY(notObject(j, "dockerPort"));
  PortRaw p;
  DOCKER_TRY(readString(j, "IP", p.IP));
  DOCKER_TRY(readUint16(j, "PrivatePort", p.PrivatePort));
  DOCKER_TRY(readUint16(j, "PublicPort", p.PublicPort));
  DOCKER_TRY(readString(j, "Type", p.Type));
  return p;
}

}  // namespace

// Decodes one element of the container list reply. objectMember yields an error, a null pointer or
// the nested object; on a null pointer NetworkMode stays empty, and NetworkMode is the only value
// taken from HostConfig.
Result<ContainerRaw> containerRawFromJSON(const Json& j) {
  DOCKER_TRY(notObject(j, "dockerContainerRaw"));
  ContainerRaw c;
  DOCKER_TRY(readString(j, "Id", c.ID));
  DOCKER_TRY(readStringList(j, "Names", c.Names));
  DOCKER_TRY(readString(j, "Image", c.Image));
  DOCKER_TRY(readString(j, "ImageID", c.ImageID));
  DOCKER_TRY(readString(j, "Command", c.Command));
  DOCKER_TRY(readInt64(j, "Created", c.Created));
  DOCKER_TRY(readString(j, "State", c.State));
  DOCKER_TRY(readString(j, "Status", c.Status));
  // Ports is decoded only when the member exists; a null Ports value leaves the list empty through
  // listFromJSON.
  if (const Json* ports = findMember(j, "Ports")) {
    auto list = listFromJSON<PortRaw>(*ports, portFromJSON, "dockerPort");
    if (!list) return fail(list.error());
    c.Ports = std::move(*list);
  }
  DOCKER_TRY(readStringMap(j, "Labels", c.Labels));
  auto hc = objectMember(j, "HostConfig");
  if (!hc) return fail(hc.error());
  if (*hc) DOCKER_TRY(readString(**hc, "NetworkMode", c.NetworkMode));
  return c;
}

// Decodes the inspect reply for one container. State, Config and NetworkSettings are optional
// objects whose members fill the matching nested structs, while HostConfig is copied as JSON
// instead of decoded.
Result<ContainerInspect> containerInspectFromJSON(const Json& j) {
  DOCKER_TRY(notObject(j, "dockerContainerInspect"));
  ContainerInspect c;
  DOCKER_TRY(readString(j, "Id", c.ID));
  DOCKER_TRY(readString(j, "Name", c.Name));
  DOCKER_TRY(readString(j, "Image", c.Image));
  auto state = objectMember(j, "State");
  if (!state) return fail(state.error());
  if (*state) {
    DOCKER_TRY(readBool(**state, "Running", c.State.Running));
    DOCKER_TRY(readString(**state, "Status", c.State.Status));
  }
  auto cfg = objectMember(j, "Config");
  if (!cfg) return fail(cfg.error());
  if (const Json* k = *cfg) {
    DOCKER_TRY(readString(*k, "Hostname", c.Config.Hostname));
    DOCKER_TRY(readString(*k, "Domainname", c.Config.Domainname));
    DOCKER_TRY(readString(*k, "User", c.Config.User));
    DOCKER_TRY(readBool(*k, "Tty", c.Config.Tty));
    DOCKER_TRY(readBool(*k, "OpenStdin", c.Config.OpenStdin));
    DOCKER_TRY(readBool(*k, "StdinOnce", c.Config.StdinOnce));
    DOCKER_TRY(readStringList(*k, "Env", c.Config.Env));
    DOCKER_TRY(readStringList(*k, "Cmd", c.Config.Cmd));
    DOCKER_TRY(readStringList(*k, "Entrypoint", c.Config.Entrypoint));
    DOCKER_TRY(readString(*k, "WorkingDir", c.Config.WorkingDir));
    DOCKER_TRY(readStringMap(*k, "Labels", c.Config.Labels));
    auto exposed = objectMember(*k, "ExposedPorts");
    if (!exposed) return fail(exposed.error());
    // Only the keys of ExposedPorts are kept, in the order the JSON object iterates them; their
    // values are never read.
    if (*exposed)
      for (auto it = (*exposed)->begin(); it != (*exposed)->end(); ++it) c.Config.ExposedPorts.push_back(it.key());
  }
  // Copied whenever the member exists, whatever its JSON type, so a non-object HostConfig is not
  // rejected here.
  if (const Json* hc = findMember(j, "HostConfig")) c.HostConfig = *hc;
  auto ns = objectMember(j, "NetworkSettings");
  if (!ns) return fail(ns.error());
  if (*ns) {
    auto ports = objectMember(**ns, "Ports");
    if (!ports) return fail(ports.error());
    if (*ports) {
      // Each port key maps to a list of bindings. An array gives one PortBinding per element, with
      // a null element as an empty binding; a null value gives an empty list; any other type fails
      // the decode. For example {"80/tcp": null} still records 80/tcp with no bindings.
      for (auto it = (*ports)->begin(); it != (*ports)->end(); ++it) {
        std::vector<PortBinding> bindings;
        if (it.value().is_array()) {
          for (const auto& b : it.value()) {
            PortBinding pb;
            if (!b.is_null()) {
              DOCKER_TRY(notObject(b, "dockerPortBinding"));
              DOCKER_TRY(readString(b, "HostIp", pb.HostIP));
              DOCKER_TRY(readString(b, "HostPort", pb.HostPort));
            }
            bindings.push_back(std::move(pb));
          }
        } else if (!it.value().is_null()) {
          return fail("json: cannot unmarshal " + jsonTypeName(it.value()) + " into []dockerPortBinding");
        }
        c.NetworkSettings.Ports[it.key()] = std::move(bindings);
      }
    }
    auto nets = objectMember(**ns, "Networks");
    if (!nets) return fail(nets.error());
    if (*nets) {
      // Only each network's Aliases are kept; a null network value still records the network name
      // with an empty alias list.
      for (auto it = (*nets)->begin(); it != (*nets)->end(); ++it) {
        std::vector<std::string> aliases;
        if (!it.value().is_null()) {
          DOCKER_TRY(notObject(it.value(), "network settings"));
          DOCKER_TRY(readStringList(it.value(), "Aliases", aliases));
        }
        c.NetworkSettings.NetworkAliases[it.key()] = std::move(aliases);
      }
    }
  }
  return c;
}

// Decodes one element of the image list; Created, Size, SharedSize and Containers are all read as
// 64-bit integers.
Result<ImageRaw> imageRawFromJSON(const Json& j) {
  DOCKER_TRY(notObject(j, "dockerImageRaw"));
  ImageRaw i;
  DOCKER_TRY(readString(j, "Id", i.ID));
  DOCKER_TRY(readStringList(j, "RepoTags", i.RepoTags));
  DOCKER_TRY(readStringList(j, "RepoDigests", i.RepoDigests));
  DOCKER_TRY(readInt64(j, "Created", i.Created));
  DOCKER_TRY(readInt64(j, "Size", i.Size));
  DOCKER_TRY(readInt64(j, "SharedSize", i.SharedSize));
  DOCKER_TRY(readInt64(j, "Containers", i.Containers));
  DOCKER_TRY(readStringMap(j, "Labels", i.Labels));
  return i;
}

// Decodes one network. Containers is an object keyed by endpoint key and is stored as pairs in
// iteration order; a null value gives an endpoint with every field empty.
Result<NetworkRaw> networkRawFromJSON(const Json& j) {
  DOCKER_TRY(notObject(j, "dockerNetworkRaw"));
  NetworkRaw n;
  DOCKER_TRY(readString(j, "Id", n.ID));
  DOCKER_TRY(readString(j, "Name", n.Name));
  DOCKER_TRY(readString(j, "Driver", n.Driver));
  DOCKER_TRY(readString(j, "Scope", n.Scope));
  DOCKER_TRY(readBool(j, "Internal", n.Internal));
  DOCKER_TRY(readBool(j, "Attachable", n.Attachable));
  DOCKER_TRY(readBool(j, "Ingress", n.Ingress));
  auto containers = objectMember(j, "Containers");
  if (!containers) return fail(containers.error());
  if (*containers) {
    for (auto it = (*containers)->begin(); it != (*containers)->end(); ++it) {
      NetworkEndpoint ep;
      if (!it.value().is_null()) {
        DOCKER_TRY(notObject(it.value(), "network endpoint"));
        DOCKER_TRY(readString(it.value(), "Name", ep.Name));
        DOCKER_TRY(readString(it.value(), "EndpointID", ep.EndpointID));
        DOCKER_TRY(readString(it.value(), "MacAddress", ep.MacAddress));
        DOCKER_TRY(readString(it.value(), "IPv4Address", ep.IPv4Address));
        DOCKER_TRY(readString(it.value(), "IPv6Address", ep.IPv6Address));
      }
      n.Containers.emplace_back(it.key(), std::move(ep));
    }
  }
  DOCKER_TRY(readStringMap(j, "Labels", n.Labels));
  return n;
}

// The three list decoders differ only in the element decoder and the type name used in error
// texts.
Result<std::vector<ContainerRaw>> containerListFromJSON(const Json& j) {
  return listFromJSON<ContainerRaw>(j, containerRawFromJSON, "dockerContainerRaw");
}
Result<std::vector<ImageRaw>> imageListFromJSON(const Json& j) {
  return listFromJSON<ImageRaw>(j, imageRawFromJSON, "dockerImageRaw");
}
Result<std::vector<NetworkRaw>> networkListFromJSON(const Json& j) {
  return listFromJSON<NetworkRaw>(j, networkRawFromJSON, "dockerNetworkRaw");
}

// all=1 asks the engine for stopped containers too. A transport failure passes through decodeReply
// unchanged, while a body that fails to decode becomes a kDecodeKind error.
EngineResult<std::vector<ContainerRaw>> listContainers(const Context& ctx, const EngineClient& c) {
  return decodeReply<std::vector<ContainerRaw>>(c.getJSON(ctx, "GET", "/containers/json?all=1"), containerListFromJSON);
}

EngineResult<std::vector<ImageRaw>> listImages(const Context& ctx, const EngineClient& c) {
  return decodeReply<std::vector<ImageRaw>>(c.getJSON(ctx, "GET", "/images/json?all=1"), imageListFromJSON);
}

EngineResult<std::vector<NetworkRaw>> listNetworks(const Context& ctx, const EngineClient& c) {
  return decodeReply<std::vector<NetworkRaw>>(c.getJSON(ctx, "GET", "/networks"), networkListFromJSON);
}

}  // namespace vorna::docker
