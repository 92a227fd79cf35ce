// Icons of the containers, images and Compose projects the Docker window
// lists (POST /docker/icons). A container's published web ports are probed
// as local web services through the port-icon pipeline; local applications
// are recognised by identity; the OCI URL and documentation labels of the
// image are the last resort, fetched under the public-only policy because
// their values come from whoever built the image.
//
// Everything the route needs of the icon resolver and of the port icons is
// reached through `DockerIconEnv`, a record of functions, so the route runs
// against fakes in tests and against the program's icon resolver in use.
// Nothing is kept here: every icon lives in the icon cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proxy/config_records.h"
#include "docker/records.h"

namespace vorna::docker {

class Service;

// The result of one icon resolution (the resolver's record, without its
// diagnostics).
struct DockerIconResult {
  std::string URL, Asset, Source, Protocol, Error;
  bool Web = false;
};

// One backend that forwards to a port.
struct PortIconRouteContext {
  std::vector<std::string> Domains;
  std::string Scheme;  // "http" or "https"
  std::string BasePath, Address;
  bool SkipTLSVerify = false;
};

// What is known of one listening port.
struct PortIconTarget {
  int Port = 0;
  std::vector<std::string> Addresses;
  std::vector<PortIconRouteContext> Routes;
  int32_t PID = 0;
  std::string ProcessName, ContainerID, ContainerName, ContainerImage;
};

// Recognises the installed application (a VRA or fnOS application) behind a
// listening service or a container and stores its icon in the icon cache
// under `key`. The system subsystem offers the one resolver of the program
// through Host; the Docker icons and the port icons both call it.
class PortIconIdentityResolver {
 public:
  virtual ~PortIconIdentityResolver() = default;
  // A result with an Asset on success; never throws.
  virtual DockerIconResult resolve(const Context& ctx, const PortIconTarget& target, const std::string& key,
                                   const std::string& protocol) = 0;
};

struct PortIconItem {
  int Port = 0;
  std::string Asset, Source, Protocol;
  bool Web = false;
  std::string Error;
};

struct DockerIconEnv {
  // A local web service: with a dial address through that endpoint (Host
  // name, TLS verification skipped or not), else by its URL alone.
  std::function<DockerIconResult(const Context&, bool refresh, const std::string& url, const std::string& dial,
                                 const std::string& host, bool skipVerify)>
      probe;
  // Cache only: (reference, protocol) of a URL.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& url)> cached;
  // A local application recognised by identity, cached under `key`.
  std::function<DockerIconResult(const Context&, const std::string& key, const std::string& protocol,
                                 const PortIconTarget&)>
      identity;
  // Label URLs in one batch under the public-only policy.
  std::function<std::map<std::string, DockerIconResult>(const Context&, const std::vector<std::string>&, bool refresh)>
      labels;
  // The configured backends.
  std::function<std::vector<proxy::Backend>()> backends;
  // The port-icon pipeline; null: resolvePortIconTarget over the members above.
  std::function<PortIconItem(const Context&, bool refresh, const PortIconTarget&)> portPipeline;
};

inline constexpr const char* kIconTooMany = "too many icon targets in one request";
inline constexpr const char* kIconNoUsable = "no usable website icon found";
inline constexpr size_t kDockerIconBodyLimit = 32 * 1024;

// Well-known web ports: 2 for plain HTTP, 3 for HTTPS, 0 otherwise.
int dockerWebPortKind(int port);

// The enabled TCP backends whose address has `port`, repeats left out.
std::vector<PortIconRouteContext> portIconRouteContexts(int port, const std::vector<proxy::Backend>& backends);

// The port-icon pipeline over the env's probe, cache and identity members.
PortIconItem resolvePortIconTarget(const Context& ctx, const DockerIconEnv& env, bool refresh,
                                   const PortIconTarget& target);

std::vector<int> dockerIconContainerPorts(const ContainerRaw& c);
std::optional<PortIconTarget> dockerIconContainerTargetForPort(const ContainerRaw& c, int port,
                                                               const std::vector<proxy::Backend>& backends);

// One item per non-blank requested entry, in request order.
Json resolveDockerIcons(const Context& ctx, const DockerIconEnv& env, const std::vector<ContainerRaw>& containers,
                        const std::vector<ImageRaw>& images, const std::vector<std::string>& containerIDs,
                        const std::vector<std::string>& imageIDs, const std::vector<std::string>& projects,
                        bool refresh);

// Serves POST /docker/icons on `svc` with `env`.
void attachDockerIcons(Service& svc, DockerIconEnv env);

}  // namespace vorna::docker
