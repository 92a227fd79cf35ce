// Tunnels (frpc, EasyTier, cloudflared) in the program: the store, the
// manager, the admin API rows, the reaper of started guards and the
// start-up task that imports the command-line settings and starts the
// auto-start instances.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "core/host.h"

namespace vorna::tunnels {

struct Options {
  std::string frpcConfig, easytierConfig, cloudflareToken;
  bool force = false;
  bool allowUnverifiedDownload = false;
  std::string accelerators;  // VORNA_GITHUB_PROXY
  std::string gitHubToken;
  // Release addresses; blank keeps the defaults of ReleaseSettings.
  std::string releaseAPI, releaseDownload, releaseHosts, frpRepo;
  // Scale of every guard wait (VORNA_TUNNEL_TIME_SCALE; tests shorten them).
  std::string timeScale;
};

// Fails when the command line names a tool configuration that cannot be used.
Result<std::unique_ptr<core::Subsystem>> install(core::Host& host, const Options& opts);

}  // namespace vorna::tunnels
