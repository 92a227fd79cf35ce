// The fnOS CGI gateway: /cgi/<app>[/…] and /cgi/ThirdParty/<app>/<script>[/…]
// run the application's CGI/1.1 script, one process per request, and stream
// its answer back. The script gets an explicit environment (the host's
// without Vorna's secrets, sensitive names and other applications' variables,
// plus the CGI and TRIM_* variables), its own process group, its folder as
// working directory and /dev/null as standard error. A script that gives no
// complete header block in time, or whose client leaves, is killed with its
// process group; every script is reaped.
//
// The handler blocks (it runs on a worker); the helpers are pure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"
#include "fnos/registry.h"

namespace vorna::fnos {

http::Handler cgiHandler(core::Host& host, std::shared_ptr<Registry> registry, std::chrono::milliseconds headerTimeout);

struct CGIPublicRequest {
  std::string id, extraPath, publicBase;  // publicBase: long form only
};
std::optional<CGIPublicRequest> fnosCGIPublicRequest(const http::Request& r);
bool validFnosCGIPathSegments(std::string_view path);
std::string mergeFnosCGIQuery(std::string_view target, std::string_view request);
bool fnosCGISensitiveEnvName(std::string_view name);
bool fnosCGIAppScopedEnvName(std::string_view name);
std::pair<std::string, std::string> splitFnosRequestHost(std::string_view hostport);
std::string fnosCGIAppDestVolume(const std::string& target);
void applyFnosCGIAppEnvironment(std::map<std::string, std::string>& env, std::string_view id,
                                std::string_view appRoot, std::string_view version);
// `hostEnv`: NAME=value entries of the host (already without Vorna's secrets).
std::vector<std::string> buildFnosCGIEnv(const http::Request& clean, const std::string& requestPath,
                                         const std::string& query, const CGITarget& t,
                                         const std::vector<std::string>& hostEnv);

}  // namespace vorna::fnos
