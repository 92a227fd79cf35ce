#include "app/launcher.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/desktop_ui.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/admin_path.h"
#include "core/store.h"
#include "http/client.h"

namespace vorna::app {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{900};
// A session reply is a few hundred bytes; anything far larger is not one.
constexpr int64_t kProbeBodyLimit = 1 << 20;

class HttpProbeClient final : public DesktopProbeClient {
 public:
  Result<ProbeResponse> get(const std::string& url, const std::string& caFile) override {
    http::TransportOptions topts;
    topts.connectTimeout = kProbeTimeout;
    topts.proxy = nullptr;  // loopback only: never through a proxy
    topts.verifyTLS = true;
    if (hasPrefix(url, "https://")) {
      // Trust nothing but this data directory's own certificate.
      if (caFile.empty() || !pathExists(caFile)) return fail("probe " + url + ": no certificate at " + caFile);
      topts.caFile = caFile;
    }
    http::ClientOptions copts;
    copts.timeout = kProbeTimeout;
    copts.followRedirects = false;  // the probe talks to the default address only
    copts.maxBodyBytes = kProbeBodyLimit;
    http::Client client(std::move(topts), copts);
    http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    auto resp = client.send(Context::background().withTimeout(kProbeTimeout), req);
    if (!resp) return fail(resp.error());
    return ProbeResponse{resp->status, std::move(resp->body)};
  }
};

// Keeps the process logger pointed at the log file until closed.
struct LogCloser {
  std::shared_ptr<log::Sink> sink;
  void close() {
    if (!sink) return;
    if (log::sink() == sink) log::setSink(nullptr);
    sink.reset();
  }
  ~LogCloser() { close(); }
};

// Objects that live until the process ends (never destroyed, still reachable).
void keepUntilExit(std::shared_ptr<void> p) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(p));
}

}  // namespace

bool isSidecarGuardProcess() {
  const char* v = std::getenv("VORNA_SIDECAR_GUARD");
  return v && trimSpace(v) == "1";
}

Result<std::string> canonicalDesktopDataDir(const std::string& dataDir) {
  auto abs = absPath(dataDir);
  if (!abs) return fail(abs.error().wrap("resolve desktop data directory"));
  if (auto st = mkdirAll(*abs, 0755); !st) return fail(st.error().wrap("create desktop data directory"));
  char buf[PATH_MAX];
  if (!::realpath(abs->c_str(), buf)) return fail(sysError("resolve desktop data directory links"));
  return cleanPath(buf);
}

std::string desktopProfileMutexName(const std::string& canonicalDir) {
  return kDesktopProfileMutexPrefix + sha256Hex(canonicalDir).substr(0, 32);
}

Status validateDesktopIsolationConfig(bool runtimeAvailable, const applicationConfig& cfg) {
  if (!cfg.DesktopIsolation) return {};
  if (!cfg.AddrExplicit && !cfg.PortExplicit) {
    return fail(fmt::format("{}: use -port or -addr with -desktop-isolation", kIsolationSubject));
  }
  if (!runtimeAvailable) return fail(fmt::format("{}: Microsoft Edge WebView2 Runtime is required", kIsolationSubject));
  return {};
}

std::string desktopConfiguredAdminBasePath(const std::string& dataDir) {
  const std::string def(core::kDefaultAdminBasePath);
  if (trimSpace(dataDir).empty()) return def;
  auto text = readFile(joinPath(dataDir, "config.json"));
  if (!text) return def;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return def;
  std::string raw;
  if (!readString(*doc, "admin_base_path", raw) || raw.empty()) return def;
  auto norm = core::NormalizeAdminBasePath(raw);
  return norm ? *norm : def;
}

std::optional<DesktopSession> decodeDesktopSession(std::string_view body) {
  auto doc = parseJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* data = findMember(*doc, "data");
  if (!data || !data->is_object()) return std::nullopt;
  const Json* needSetup = findMember(*data, "need_setup");
  const Json* loggedIn = findMember(*data, "logged_in");
  const Json* product = findMember(*data, "product");
  if (!needSetup || !needSetup->is_boolean() || !loggedIn || !loggedIn->is_boolean()) return std::nullopt;
  // Only Vorna's own reply counts: another program on the port is no instance.
  if (!product || !product->is_string() || product->get<std::string>() != "vorna") return std::nullopt;
  return DesktopSession{needSetup->get<bool>(), loggedIn->get<bool>()};
}

std::unique_ptr<DesktopProbeClient> newDesktopProbeClient() { return std::make_unique<HttpProbeClient>(); }

std::optional<std::string> findExistingDesktopService(const applicationConfig& cfg, DesktopProbeClient& client) {
  if (cfg.AddrExplicit || cfg.PortExplicit) return std::nullopt;
  std::string base = desktopConfiguredAdminBasePath(cfg.DataDir);
  std::vector<std::string> schemes =
      cfg.Scheme == "https" ? std::vector<std::string>{"https", "http"} : std::vector<std::string>{"http", "https"};
  for (const auto& scheme : schemes) {
    std::string root = scheme + "://" + kDefaultDesktopAddr + base;
    std::string caFile = scheme == "https" ? joinPath(joinPath(cfg.DataDir, "tls"), "cert.pem") : std::string();
    auto resp = client.get(root + "/api/session", caFile);
    if (!resp) continue;
    if (resp->status == 200 && decodeDesktopSession(resp->body)) return root;
  }
  return std::nullopt;
}

Result<platform::LockAttempt> acquireDesktopMutex(const std::string& name) {
  auto dir = platform::lockDirectory();
  if (!dir) return fail(dir.error().wrap("create desktop instance mutex"));
  auto attempt = platform::acquireNamedLock(*dir, name);
  if (!attempt) return fail(attempt.error().wrap("create desktop instance mutex"));
  return attempt;
}

int runDesktopApplication(const std::vector<std::string>& args, LauncherDeps& deps) {
  platform::DesktopPlatform& ui = *deps.platform;
  std::ostream& errOut = deps.err ? *deps.err : std::cerr;
  auto report = [&](const Error& e) {
    reportDesktopError(ui, e);
    return 0;
  };
  auto acquire = [&](const std::string& name) {
    return deps.acquireMutex ? deps.acquireMutex(name) : acquireDesktopMutex(name);
  };
  // Hands over to a running instance: opens its admin page.
  auto handOver = [&](const std::string& url) {
    if (auto st = ui.openURL(url); !st) return report(st.error());
    return 0;
  };

  // 1. The command line.
  ParseResult parsed = parseApplicationConfig(args, errOut);
  switch (parsed.outcome) {
    case ParseOutcome::kHelp:
      return 0;
    case ParseOutcome::kUsageError:
      return 2;
    case ParseOutcome::kError:
      return report(parsed.error);
    case ParseOutcome::kOk:
      break;
  }
  applicationConfig cfg = parsed.cfg;

  // 2. Default log file.
  if (cfg.LogPath.empty()) cfg.LogPath = joinPath(cfg.DataDir, kDesktopLogName);

  // 3. Isolation needs an explicit address and an embedded browser; a password
  // reset is not a desktop session and skips the check.
  if (cfg.ResetPassword.empty() && cfg.DesktopIsolation) {
    if (auto st = validateDesktopIsolationConfig(webView2RuntimeAvailable(ui), cfg); !st) return report(st.error());
  }

  // 4. The default start: hand over to an instance that already answers.
  if (!cfg.DesktopIsolation && !cfg.AddrExplicit && !cfg.PortExplicit) {
    cfg.ListenAddr = kDefaultDesktopAddr;
    if (deps.probe) {
      if (auto url = findExistingDesktopService(cfg, *deps.probe)) return handOver(*url);
    }
  }

  // 5. The data directory in its one canonical form.
  auto canonical = canonicalDesktopDataDir(cfg.DataDir);
  if (!canonical) return report(canonical.error());

  // 6. One instance per data directory.
  std::unique_ptr<platform::NamedLock> profileLock;
  {
    auto attempt = acquire(desktopProfileMutexName(*canonical));
    if (!attempt) return report(attempt.error());
    if (attempt->alreadyExists) {
      if (deps.probe) {
        if (auto url = findExistingDesktopService(cfg, *deps.probe)) return handOver(*url);
      }
      return report(Error(kAlreadyRunningForDataDir));
    }
    profileLock = std::move(attempt->lock);
  }

  // 7. One instance per user, unless isolated.
  std::unique_ptr<platform::NamedLock> globalLock;
  if (!cfg.DesktopIsolation) {
    auto attempt = acquire(kDesktopGlobalMutex);
    if (!attempt) return report(attempt.error());
    if (attempt->alreadyExists) {
      if (deps.probe) {
        if (auto url = findExistingDesktopService(cfg, *deps.probe)) return handOver(*url);
      }
      return report(Error(kAlreadyRunning));
    }
    globalLock = std::move(attempt->lock);
  }

  // 8. The log file.
  LogCloser logCloser;
  {
    auto sink = deps.configureLogging(cfg.LogPath);
    if (!sink) return report(sink.error());
    logCloser.sink = *sink;
  }

  // 9. Data directory, certificate, store.
  auto init = deps.initializeApplication(cfg);
  if (!init) return report(init.error());

  // 10. A password reset ends here.
  {
    auto done = deps.applyPasswordReset(*init->store, cfg);
    if (!done) return report(done.error());
    if (*done) {
      desktopMessageBox(ui, kDesktopTitle, kPasswordResetDone, platform::MessageBoxStyle::kPlain);
      return 0;
    }
  }

  // 11. The service.
  auto svc = deps.startApplicationService(*init->store, init->certPath, init->keyPath, cfg);
  if (!svc) return report(svc.error());
  applicationService& service = **svc;

  // A serving failure after start-up ends the desktop host and the process
  // (status 1) instead of leaving a window in front of a dead listener.
  std::mutex serveMu;
  std::optional<Error> serveErr;
  std::thread serveWatch([&] {
    auto e = service.WaitServeError();
    if (!e) return;
    {
      std::lock_guard lk(serveMu);
      serveErr = std::move(e);
    }
    ui.requestExit();
  });

  // 12. The desktop host, until the user exits.
  Status uiStatus = deps.runDesktopUI ? deps.runDesktopUI(service, cfg) : runDesktopUI(ui, service, cfg);
  std::optional<Error> failed;
  {
    std::lock_guard lk(serveMu);
    failed = serveErr;
  }
  if (failed) {
    reportDesktopError(ui, *failed);
  } else if (!uiStatus) {
    reportDesktopError(ui, uiStatus.error());
  }

  // 13. Orderly shutdown (bounded by the service).
  deps.shutdownApplicationService(service);
  serveWatch.join();
  if (!failed) {
    std::lock_guard lk(serveMu);
    if (serveErr) {
      failed = serveErr;
      reportDesktopError(ui, *failed);
    }
  }

  // 14. Monitor, log, global lock, profile lock, in this order. The service
  // and the store stay allocated: background tasks that are never stopped
  // (the share purge loop, the terminal reaper) may still hold them until the
  // process ends a moment later.
  if (deps.stopSystemMonitor) deps.stopSystemMonitor();
  logCloser.close();
  globalLock.reset();
  profileLock.reset();
  keepUntilExit(std::shared_ptr<applicationService>(std::move(*svc)));
  keepUntilExit(std::shared_ptr<core::Store>(std::move(init->store)));
  return failed ? 1 : 0;
}

}  // namespace vorna::app
