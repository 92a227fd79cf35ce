#include "app/app_config.h"

#include <cstdlib>

#include "base/file.h"
#include "base/flags.h"
#include "base/net_address.h"
#include "base/strings.h"

namespace vorna::app {

// Built once on first call; the order matters, as front() is the -tips-url default.
const std::vector<std::string>& builtinTipsSources() {
  static const std::vector<std::string> sources = {
      "https://vorna.app/api/tips",
      "https://vorna.app/static/tips-default.json",
  };
  return sources;
}

// Trims and lowercases first, so " HTTPS " gives "https"; empty input gives "http". The error
// quotes the raw input unchanged.
Result<std::string> normalizeScheme(const std::string& raw) {
  std::string s = toLower(trimSpace(raw));
  if (s.empty()) return std::string("http");
  if (s == "http" || s == "https") return s;
  return fail("无效的访问协议 " + quote(raw) + "，只支持 http 或 https");
}

// An address that cannot be split or has no port comes back unchanged. An empty or wildcard host
// becomes localhost: ":19188" gives "localhost:19188" and "[::]:80" gives "localhost:80", while
// "[::1]:80" keeps its host.
std::string normalizeAddr(const std::string& listenAddr) {
  auto hp = splitHostPort(listenAddr);
  if (!hp || hp->port.empty()) return listenAddr;
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  return joinHostPort(host, hp->port);
}

ParseResult parseApplicationConfig(const std::vector<std::string>& args, std::ostream& err) {
  ParseResult res;
  std::string defaultData = "data";
  // Next to the executable when its folder is found; otherwise the relative "data", which absPath
  // later resolves.
  if (auto exe = executableDir()) defaultData = joinPath(*exe, "data");
  std::string tipsDefault = builtinTipsSources().front();
  // An empty VORNA_TIPS_URL is ignored, keeping the built-in default.
  if (const char* env = std::getenv("VORNA_TIPS_URL"); env && *env) tipsDefault = env;

  std::string updateDefault;
  if (const char* env = std::getenv("VORNA_UPDATE_URL"); env && *env) updateDefault = env;
  std::string onepanelDefault;
  if (const char* env = std::getenv("VORNA_ONEPANEL_HOST"); env && *env) onepanelDefault = env;

  std::string scheme, addr, data, logPath, reset, frpc, easytier, cfToken, tips, updateURL, catalogURL;
  std::string casaosMirror, casaosRaw, onepanelHost;
  // 0 means "no -port"; an explicit "-port 0" is treated the same.
  int64_t port = 0;
  bool force = false, isolation = false, allowUnverified = false;
  FlagSet fs("vorna");
  fs.stringVar(&scheme, "scheme", "http", "access scheme: http or https");
  fs.stringVar(&addr, "addr", "", "HTTP/HTTPS listen address; use instead of -port");
  fs.intVar(&port, "port", 0, "HTTP/HTTPS listen port (default 19188)");
  fs.stringVar(&data, "data", defaultData, "data directory");
  fs.stringVar(&logPath, "log", "", "runtime log file (5MB rotation, 3 backups)");
  fs.stringVar(&reset, "reset-password", "", "reset the admin password and exit");
  fs.stringVar(&frpc, "frpc-config", "", "frpc config path or HTTP(S) URL");
  fs.stringVar(&easytier, "easytier-config", "", "EasyTier config path or HTTP(S) URL");
  fs.stringVar(&cfToken, "cf-token", "", "Cloudflare Tunnel token");
  fs.stringVar(&tips, "tips-url", tipsDefault, "remote tips JSON URL (HTTPS)");
  fs.stringVar(&updateURL, "update-url", updateDefault, "release feed URL of the update check (empty: no check)");
  fs.stringVar(&catalogURL, "vra-catalog-url", "",
               "base URL of the official VRA application catalogue (empty: that source is off)");
  fs.stringVar(&casaosMirror, "casaos-mirror-host", "",
               "host name of the CasaOS app store mirror (empty: the CasaOS store is off)");
  fs.stringVar(&casaosRaw, "casaos-raw-host", "", "host name of the CasaOS app store's raw-file fallback");
  fs.stringVar(&onepanelHost, "onepanel-host", onepanelDefault,
               "host name of the official 1Panel app catalogue (empty: the 1Panel store is off)");
  fs.boolVar(&force, "force", false, "force command-line tunnel config");
  fs.boolVar(&isolation, "desktop-isolation", false,
             "use a per-data-directory desktop profile and allow parallel desktop instances");
  // Unverified downloads are opt-in: a tool whose digest cannot be checked is
  // refused unless the administrator asks for the structural fallback.
  fs.boolVar(&allowUnverified, "allow-unverified-download", false,
             "allow a tool download for which no SHA-256 is available (a mismatch always fails)");

  // Help writes only the usage; a flag error writes its text, a newline, then the usage.
  switch (fs.parse(args)) {
    case FlagSet::Outcome::kHelp:
      err << fs.usage();
      res.outcome = ParseOutcome::kHelp;
      return res;
    case FlagSet::Outcome::kError:
      err << fs.errorText() << "\n" << fs.usage();
      res.outcome = ParseOutcome::kUsageError;
      return res;
    case FlagSet::Outcome::kOk:
      break;
  }

  auto sch = normalizeScheme(scheme);
  if (!sch) {
    res.outcome = ParseOutcome::kError;
    // The message becomes "invalid access scheme: " followed by normalizeScheme's own text.
    res.error = sch.error().wrap("invalid access scheme");
    return res;
  }
  ApplicationConfig cfg;
  cfg.Scheme = *sch;
  // -addr wins over -port; with neither, ":19188". "-port 9000" alone gives ":9000".
  cfg.ListenAddr = !addr.empty() ? addr : ":" + std::to_string(port == 0 ? kDefaultPort : port);
  auto dataAbs = absPath(data);
  if (!dataAbs) {
    res.outcome = ParseOutcome::kError;
    res.error = dataAbs.error().wrap("resolve data directory");
    return res;
  }
  cfg.DataDir = *dataAbs;
  if (!logPath.empty()) {
    auto logAbs = absPath(logPath);
    if (!logAbs) {
      res.outcome = ParseOutcome::kError;
      res.error = logAbs.error().wrap("resolve log path");
      return res;
    }
    cfg.LogPath = *logAbs;
  }
  cfg.ResetPassword = reset;
  cfg.FRPCConfig = frpc;
  cfg.EasyTierConfig = easytier;
  cfg.CloudflareToken = cfToken;
  // "off" matches in any case after trimming, so " OFF " turns tips off and leaves TipsURL empty.
  // Any other value, an empty one included, is stored untrimmed.
  if (equalFold(trimSpace(tips), "off")) {
    cfg.TipsOff = true;
  } else {
    cfg.TipsURL = tips;
  }
  cfg.ForceTunnelConfig = force;
  cfg.AllowUnverifiedDownload = allowUnverified;
  // Taken from the raw flag values, so both are true when -addr and -port are both given, even
  // though only -addr is used.
  cfg.AddrExplicit = !addr.empty();
  cfg.PortExplicit = port != 0;
  cfg.DesktopIsolation = isolation;
  if (const char* cdn = std::getenv("VORNA_CDN_ORIGIN"); cdn && *cdn) cfg.CDNOrigin = cdn;
  // HOME and VORNA_SYSTEM_ROOT count only when they start with '/'; otherwise HomeDir stays empty
  // and SystemRoot stays "/".
  if (const char* home = std::getenv("HOME"); home && *home == '/') cfg.HomeDir = home;
  // Unlike the others, the shells are copied even when set to an empty string.
  if (const char* sh = std::getenv("TERMINAL_SHELL")) cfg.TerminalShell = sh;
  if (const char* sh = std::getenv("SHELL")) cfg.LoginShell = sh;
  if (const char* root = std::getenv("VORNA_SYSTEM_ROOT"); root && *root == '/') cfg.SystemRoot = root;
  // URL and host settings are trimmed; the connect and CA variables are taken as set.
  cfg.UpdateURL = trimSpace(updateURL);
  cfg.VRACatalogURL = trimSpace(catalogURL);
  cfg.CasaOSMirrorHost = trimSpace(casaosMirror);
  cfg.CasaOSRawHost = trimSpace(casaosRaw);
  if (const char* to = std::getenv("VORNA_CASAOS_CONNECT"); to && *to) cfg.CasaOSConnect = to;
  if (const char* ca = std::getenv("VORNA_CASAOS_CA"); ca && *ca) cfg.CasaOSCA = ca;
  cfg.OnePanelHost = trimSpace(onepanelHost);
  if (const char* to = std::getenv("VORNA_ONEPANEL_CONNECT"); to && *to) cfg.OnePanelConnect = to;
  if (const char* ca = std::getenv("VORNA_ONEPANEL_CA"); ca && *ca) cfg.OnePanelCA = ca;
  if (const char* budget = std::getenv("VORNA_SERVICE_BUDGET_MS"); budget && *budget) {
    char* end = nullptr;
    // Accepted only when the whole string is a base-10 number above zero: "1500" gives 1500, while
    // "2s" stops at 's' and "-5" is negative, so both leave 0.
    long long v = std::strtoll(budget, &end, 10);
    if (end && *end == 0 && v > 0) cfg.ServiceBudgetMS = v;
  }
  res.cfg = cfg;
  return res;
}

}  // namespace vorna::app
