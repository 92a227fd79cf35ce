// The icon of each listening port: POST /system/ports/icons resolves the
// requested ports, GET /system/ports lists the icons already cached.
//
// One port goes through three tiers: the icon cache under the URLs of its
// probes (no network), a race of the probes (the web service behind the port
// reached over loopback, the host's private addresses or a configured proxy
// route; 12 s, at most 3 fetches in flight), and the identity of the
// installed application that owns it (1 s). Every fetch goes through the
// program's icon resolver and its local-service policy, so its URL rules,
// redirect, size and time limits and validateIconData apply.
//
// Thread-safety: the functions hold no state; the handler may run on many
// threads at once. At most 4 ports of one request resolve at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proxy/config_records.h"
#include "docker/icons.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "system/ports.h"
#include "system/records.h"

namespace vorna::system {

class PortCollector;

// One URL to try for a port's icon.
struct PortIconProbe {
  std::string URL;
  std::string DialAddress;  // host:port to connect to instead of the URL's host
  std::string HostHeader;
  bool SkipTLSVerify = false;
  int Score = 0;
  bool domainRoute = false, ipv6 = false;
  int order = 0;
};

// The private addresses of the host's real interfaces (tests replace it).
using InterfaceHostsFn = std::function<std::vector<std::string>()>;
std::vector<std::string> systemPortLocalInterfaceHosts();
std::vector<std::string> systemPortInterfaceHostsFrom(const std::vector<NetInterface>& interfaces);

std::vector<PortIconProbe> systemPortIconProbes(const PortIconTarget& target, const InterfaceHostsFn& hosts);
std::string systemPortIconTargetScheme(const PortIconTarget& target);
int systemPortIconSchemeScore(std::string_view scheme, int port);
std::string systemPortIconEndpointURL(std::string_view scheme, std::string_view host, std::string_view port,
                                      std::string_view basePath);

using PortIconResult = docker::DockerIconResult;
struct PortIconEnv {
  // One probe through the icon resolver (with a dial address: that endpoint).
  std::function<PortIconResult(const Context&, const PortIconProbe&, bool refresh)> probe;
  // Cache only, by URL: (reference, protocol).
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& url)> cached;
  // The identity tier; null: skipped.
  std::function<PortIconResult(const Context&, const PortIconTarget&, const std::string& key,
                               const std::string& protocol)>
      identity;
  InterfaceHostsFn interfaceHosts = systemPortLocalInterfaceHosts;
  std::function<std::vector<proxy::Backend>()> backends;
  std::chrono::milliseconds raceDeadline{12000}, identityDeadline{1000};
};

PortIconItem resolveSystemPortIconTarget(const Context& ctx, const PortIconEnv& env, bool refresh,
                                         const PortIconTarget& target);
// One item per port, in the order of `ports`; a port without a target is
// "port is not a TCP listener".
std::vector<PortIconItem> resolveSystemPortIconsFromTargets(const Context& ctx, const PortIconEnv& env,
                                                            const std::map<int, PortIconTarget>& targets,
                                                            const std::vector<int>& ports, bool refresh);
// Targets of the requested ports that have TCP listeners among the rows.
std::map<int, PortIconTarget> systemPortIconTargets(const std::vector<int>& ports,
                                                    const std::vector<proxy::Backend>& backends,
                                                    const std::vector<PortView>& rows);
// `env` with its interface list read at most once, for one request.
PortIconEnv portIconEnvForOneCall(const PortIconEnv& env);
// Cached icons of every listening port, ascending; ports without one left out.
std::vector<PortIconItem> cachedSystemPortIcons(const PortIconEnv& env, const std::vector<PortView>& rows);

inline constexpr size_t kPortIconBodyLimit = 32768;
inline constexpr size_t kPortIconMaxPorts = 128;

class PortIconsAPI {
 public:
  // `rows` gives the listening-port rows of the port snapshot (it may be up
  // to its cache age old).
  using RowsFn = std::function<std::vector<PortView>(const Context&)>;
  PortIconsAPI(RowsFn rows, PortIconEnv env);
  void apiSystemPortIcons(http::ResponseWriter& w, http::Request& r);

 private:
  RowsFn rows_;
  PortIconEnv env_;
};

}  // namespace vorna::system
