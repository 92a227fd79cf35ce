// The engine host's daemon configuration file: its registry mirrors and
// outgoing proxies (read and written; every other key is kept), the proxy
// choice for Vorna's own registry requests, and the restart of the Docker
// service. Stateless: every call reads the file anew.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::docker {

inline constexpr std::string_view kDefaultDaemonConfigPath = "/etc/docker/daemon.json";
// Error kind of a rejected proxy address in a save (answered 400).
inline constexpr const char* kDaemonConfigValidationKind = "daemon config validation";
// What replies show in place of a proxy password.
inline constexpr std::string_view kMaskedPassword = "******";

// The configured path (trimmed), else the default.
std::string dockerDaemonConfigPath(std::string_view configured);

struct DaemonConfig {
  std::string path;
  Json config = Json::object();
  bool exists = false;
};

// A missing file is an empty configuration; a blank file or null too (but
// it exists). A file that is not one JSON object fails with kJSONSyntaxKind.
Result<DaemonConfig> readDockerDaemonConfig(const std::string& path);

std::vector<std::string> dockerDaemonMirrors(const Json& config);
std::vector<std::string> normalizeDockerMirrors(const std::vector<std::string>& mirrors);

struct DaemonProxies {
  std::string httpProxy, httpsProxy, noProxy;
};
DaemonProxies dockerDaemonProxyConfig(const Json& config);

// "" for blank input; "http://" is added when no scheme is given.
Result<std::string> normalizeDockerProxyURL(std::string_view raw);
std::string normalizeDockerNoProxy(std::string_view raw);
bool dockerNoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxy URL in the form replies and logs show: the password replaced.
std::string maskProxyURL(std::string_view url);

struct DaemonConfigChange {
  std::optional<std::vector<std::string>> mirrors;
  std::optional<std::string> httpProxy, httpsProxy, noProxy;
};
// Applies the change and replaces the file atomically (0644, folder 0755).
// A proxy value equal to the masked form of the stored one keeps the stored
// one. A rejected proxy fails with kDaemonConfigValidationKind and leaves the
// file as it was; so does any read failure.
Status writeDockerDaemonConfig(const std::string& path, const DaemonConfigChange& change);

// The text written to the file: keys sorted at every level, two-space
// indentation, one final line feed.
std::string serializeDaemonConfig(const Json& config);

// The proxy for an outgoing registry request to `url` ("" direct), from the
// file at `path`; the environment's choice when the file gives none.
Result<std::string> dockerDaemonProxyForRequest(const std::string& path, const std::string& url);

// ---- restarting the Docker service ----

struct ServiceRestartCommand {
  std::string path;
  std::vector<std::string> args;
};
using ProgramSearch = std::function<Result<std::string>(const std::string& name)>;
std::vector<ServiceRestartCommand> dockerServiceRestartCandidates(const ProgramSearch& search);

struct RestartFailure {
  Error error;
  std::string output;
};
// Runs the candidates in order until one succeeds (its output), stopping
// early on a permission denial.
std::expected<std::string, RestartFailure> runDockerServiceRestart(const Context& ctx,
                                                                   const std::vector<ServiceRestartCommand>& commands);
bool dockerRestartPermissionDenied(const Error& err, std::string_view output);
std::string dockerRestartFriendlyError(const Error& err, std::string_view output);

}  // namespace vorna::docker
