// GET docker/registry/search: public image repositories by name, from the
// registry mirrors of the host's daemon configuration first (at most three
// tried, 2.5 s each) and from Docker Hub's repository search otherwise. The
// engine is not needed. Outgoing requests take their proxy from the daemon
// configuration.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "docker/service.h"

namespace vorna::docker {

inline constexpr std::string_view kDefaultHubSearchURL = "https://hub.docker.com";

struct RegistrySearchOptions {
  std::string daemonConfig;  // configured location of daemon.json (blank: default)
  std::string hubSearchURL = std::string(kDefaultHubSearchURL);
  std::chrono::milliseconds mirrorTimeout{2500};
  std::chrono::milliseconds hubTimeout{10000};
};

// The base address of a mirror (https:// when no scheme; no user, fragment
// or trailing "/").
Result<std::string> normalizeDockerRegistrySearchBase(std::string_view raw);
Result<std::string> dockerRegistrySearchEndpoint(std::string_view base, std::string_view query, int page, int pageSize);

void attachRegistrySearch(Service& svc, RegistrySearchOptions opts);

}  // namespace vorna::docker
