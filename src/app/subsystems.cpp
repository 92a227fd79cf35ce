// Adding a subsystem: its folder src/<name>/ with install.{h,cpp}, and one
// include and one row here. Each row maps the command line onto the
// subsystem's own options.
#include "app/subsystems.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "base/log.h"
#include "catalogs/casaos_startup.h"
#include "catalogs/onepanel_startup.h"
#include "catalogs/store_startup.h"
#include "catalogs/vornaapps_startup.h"
#include "desktop/install.h"
#include "docker/install.h"
#include "files/install.h"
#include "fnos/install.h"
#include "icons/install.h"
#include "proxy/install.h"
#include "sharing/install.h"
#include "system/install.h"
#include "terminal/install.h"
#include "tunnels/install.h"
#include "vra/install.h"

namespace vorna::app {
namespace {

// Tells an unset variable (nullopt) apart from one set to the empty string; callers using
// value_or("") fold both into the empty string.
std::optional<std::string> environmentValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The -tips-url value, then the built-in sources; "off" turns remote updates
// off altogether (tests, networks without internet access).
std::vector<std::string> tipsSources(const ApplicationConfig& c) {
  // TipsOff wins over everything, including an explicit TipsURL; otherwise TipsURL goes first,
  // ahead of the built-in sources.
  if (c.TipsOff) return {};
  std::vector<std::string> out;
  if (!c.TipsURL.empty()) out.push_back(c.TipsURL);
  for (const auto& s : builtinTipsSources()) out.push_back(s);
  return out;
}

system::Options systemOptions(const ApplicationConfig& c) {
  system::Options o;
  o.root = c.SystemRoot;
  o.updateURL = c.UpdateURL;
  // A positive ServiceBudgetMS only lowers the three service budgets: with 500, a 2000 ms budget
  // becomes 500 and a 300 ms one stays 300. Zero or less keeps the defaults.
  if (c.ServiceBudgetMS > 0) {
    auto cap = std::chrono::milliseconds(c.ServiceBudgetMS);
    for (auto* budget : {&o.services.listBudget, &o.services.detailBudget, &o.services.actionBudget})
      *budget = std::min(*budget, cap);
  }
  return o;
}

tunnels::Options tunnelOptions(const ApplicationConfig& c) {
  tunnels::Options o;
  o.frpcConfig = c.FRPCConfig;
  o.easytierConfig = c.EasyTierConfig;
  o.cloudflareToken = c.CloudflareToken;
  // A token from the command line wins and draws a warning; VORNA_CF_TOKEN is read only when none
  // was given.
  if (!o.cloudflareToken.empty())
    log::printf("[tunnel] -cf-token puts the token where every user of this host can read it; "
                "set VORNA_CF_TOKEN instead");
  else
    o.cloudflareToken = environmentValue("VORNA_CF_TOKEN").value_or("");
  o.force = c.ForceTunnelConfig;
  o.allowUnverifiedDownload = c.AllowUnverifiedDownload;
  o.accelerators = environmentValue("VORNA_GITHUB_PROXY").value_or("");
  o.gitHubToken = environmentValue("VORNA_GITHUB_TOKEN").value_or("");
  // GITHUB_TOKEN is the fallback when VORNA_GITHUB_TOKEN is unset or empty.
  if (o.gitHubToken.empty()) o.gitHubToken = environmentValue("GITHUB_TOKEN").value_or("");
  // These are passed on as raw text; unset variables become empty strings.
  o.timeScale = environmentValue("VORNA_TUNNEL_TIME_SCALE").value_or("");
  o.releaseAPI = environmentValue("VORNA_RELEASE_API").value_or("");
  o.releaseDownload = environmentValue("VORNA_RELEASE_DOWNLOAD").value_or("");
  o.releaseHosts = environmentValue("VORNA_RELEASE_HOSTS").value_or("");
  o.frpRepo = environmentValue("VORNA_FRP_REPO").value_or("");
  return o;
}

fnos::Options fnosOptions() {
  fnos::Options o;
  o.root = environmentValue("VORNA_FNOS_APPS_DIR").value_or("");
  // Three entries in this order, empty for unset variables, so an entry's position tells which
  // variable it came from.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) o.locale.push_back(environmentValue(name).value_or(""));
  // Tests shorten the wait for an application's header block.
  if (auto ms = environmentValue("VORNA_FNOS_HEADER_TIMEOUT_MS"); ms && !ms->empty())
    o.headerTimeout = std::chrono::milliseconds(std::max(1L, std::strtol(ms->c_str(), nullptr, 10)));
  return o;
}

catalogs::casaos::StartupOptions casaosOptions(const ApplicationConfig& c) {
  catalogs::casaos::StartupOptions o;
  o.service.client.mirrorHost = c.CasaOSMirrorHost;
  o.service.client.rawHost = c.CasaOSRawHost;
  o.service.client.connectTo = c.CasaOSConnect;
  o.service.client.caFile = c.CasaOSCA;
  return o;
}

using Install = std::function<Result<std::unique_ptr<core::Subsystem>>(core::Host&, const ApplicationConfig&)>;

const std::vector<Install>& subsystems() {
  // Built once on first use; the row order is the start order that installSubsystems follows.
  static const std::vector<Install> list = {
      [](core::Host& h, const ApplicationConfig&) { return icons::install(h); },
      [](core::Host& h, const ApplicationConfig&) { return proxy::install(h); },
      [](core::Host& h, const ApplicationConfig& c) { return desktop::install(h, {.tipsURLs = tipsSources(c)}); },
      [](core::Host& h, const ApplicationConfig& c) {
        // An empty HomeDir falls back to the root folder.
        return files::install(h, {c.HomeDir.empty() ? "/" : c.HomeDir});
      },
      [](core::Host& h, const ApplicationConfig&) { return sharing::install(h); },
      [](core::Host& h, const ApplicationConfig&) {
        // Docker settings come straight from the environment, looked up by name through
        // environmentValue.
        return docker::install(h, docker::Settings::fromLookup(environmentValue));
      },
      [](core::Host& h, const ApplicationConfig& c) {
        return terminal::install(
            h, {.terminalShell = c.TerminalShell, .shellEnv = c.LoginShell, .homeDir = c.HomeDir, .manager = {}});
      },
      [](core::Host& h, const ApplicationConfig& c) { return system::install(h, systemOptions(c)); },
      [](core::Host& h, const ApplicationConfig&) { return fnos::install(h, fnosOptions()); },
      [](core::Host& h, const ApplicationConfig& c) { return tunnels::install(h, tunnelOptions(c)); },
      [](core::Host& h, const ApplicationConfig&) { return vra::install(h); },
      [](core::Host& h, const ApplicationConfig& c) {
        return catalogs::vornaapps::installOfficial(h, {.baseURL = c.VRACatalogURL, .service = {}});
      },
      [](core::Host& h, const ApplicationConfig& c) { return catalogs::casaos::installCasaOS(h, casaosOptions(c)); },
      [](core::Host& h, const ApplicationConfig& c) {
        return catalogs::onepanel::installOnePanel(
            h, {.host = c.OnePanelHost, .connectTo = c.OnePanelConnect, .caFile = c.OnePanelCA});
      },
      // After every subsystem that offers the store a kind of catalogue.
      [](core::Host& h, const ApplicationConfig&) { return catalogs::store::installStore(h); },
  };
  return list;
}

}  // namespace

// Calls every row in order with the same host and config; the first failure ends the loop with its
// error, and the subsystems already installed are destroyed along with out.
Result<std::vector<std::unique_ptr<core::Subsystem>>> installSubsystems(core::Host& host,
                                                                     const ApplicationConfig& cfg) {
  std::vector<std::unique_ptr<core::Subsystem>> out;
  for (const auto& install : subsystems()) {
    auto s = install(host, cfg);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vorna::app
