// The command line of the desktop program, parsed into one record.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::app {

inline constexpr const char* kVersion = "2.7.122";
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:19188";
inline constexpr int kDefaultPort = 19188;

// The maker's tips sources: a tips endpoint and a public copy of the default
// tips file. Settings; the first is the default of -tips-url.
const std::vector<std::string>& builtinTipsSources();

struct ApplicationConfig {
  std::string Scheme;
  std::string ListenAddr;
  std::string DataDir;
  std::string LogPath;
  std::string ResetPassword;
  std::string FRPCConfig;
  std::string EasyTierConfig;
  std::string CloudflareToken;
  std::string TipsURL;
  // -tips-url off (or VORNA_TIPS_URL=off): no remote tips source at all.
  bool TipsOff = false;
  bool ForceTunnelConfig = false;
  bool AllowUnverifiedDownload = false;
  bool AddrExplicit = false;
  bool PortExplicit = false;
  bool DesktopIsolation = false;
  // Origin of a CDN for the browser libraries (VORNA_CDN_ORIGIN); empty: the
  // embedded copies.
  std::string CDNOrigin;
  // The user's home folder ($HOME): where the file manager starts.
  std::string HomeDir;
  // The terminal's shell: TERMINAL_SHELL exactly as set, and SHELL as the
  // fallback (platform::chooseShell decides).
  std::string TerminalShell;
  std::string LoginShell;
  // The folder the host status readers take for "/" (VORNA_SYSTEM_ROOT; a
  // fixture tree in tests).
  std::string SystemRoot = "/";
  // The release feed of the update check (-update-url, default
  // VORNA_UPDATE_URL); empty: the check answers that it cannot check.
  std::string UpdateURL;
  // The official own-format application catalogue (-vra-catalog-url); empty:
  // that source is off.
  std::string VRACatalogURL;
  // The CasaOS app store's mirror and raw-file hosts (-casaos-mirror-host,
  // -casaos-raw-host); both empty: the store is off. Tests route both to a
  // loopback "host:port" (VORNA_CASAOS_CONNECT) and trust a test CA
  // (VORNA_CASAOS_CA); the URLs and their checks stay unchanged.
  std::string CasaOSMirrorHost;
  std::string CasaOSRawHost;
  std::string CasaOSConnect;
  std::string CasaOSCA;
  // The official 1Panel catalogue host (-onepanel-host, default
  // VORNA_ONEPANEL_HOST); empty: the 1Panel store is off. Tests route it to a loopback "host:port"
  // (VORNA_ONEPANEL_CONNECT) and trust a test CA (VORNA_ONEPANEL_CA); the
  // URLs and their checks stay unchanged.
  std::string OnePanelHost;
  std::string OnePanelConnect;
  std::string OnePanelCA;
  // A cap on the budgets of the services API in milliseconds
  // (VORNA_SERVICE_BUDGET_MS; 0: the usual 20, 15 and 35 seconds). Tests
  // shorten the waits with it instead of sleeping through them.
  int64_t ServiceBudgetMS = 0;
};

// What the flag parser decided before a record could be built.
enum class ParseOutcome { kOk, kHelp, kUsageError, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  ApplicationConfig cfg;
  Error error;  // kError: to be reported by the launcher
};

// Parses the arguments after the program name. Usage text and flag errors are
// written to `err` (kHelp: exit 0; kUsageError: exit 2).
ParseResult parseApplicationConfig(const std::vector<std::string>& args, std::ostream& err);

Result<std::string> normalizeScheme(const std::string& raw);
std::string normalizeAddr(const std::string& listenAddr);


}  // namespace vorna::app
