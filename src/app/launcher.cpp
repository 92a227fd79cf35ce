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
#include "core/data_layout.h"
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

Status validateDesktopIsolationConfig(bool runtimeAvailable, const ApplicationConfig& cfg) {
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
  auto text = readFile(core::DataLayout(dataDir).configFile());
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

std::optional<std::string> findExistingDesktopService(const ApplicationConfig& cfg, DesktopProbeClient& client) {
  if (cfg.AddrExplicit || cfg.PortExplicit) return std::nullopt;
  std::string base = desktopConfiguredAdminBasePath(cfg.DataDir);
  std::vector<std::string> schemes =
      cfg.Scheme == "https" ? std::vector<std::string>{"https", "http"} : std::vector<std::string>{"http", "https"};
  for (const auto& scheme : schemes) {
    std::string root = scheme + "://" + kDefaultDesktopAddr + base;
    std::string caFile = scheme == "https" ? core::DataLayout(cfg.DataDir).tlsCertFile() : std::string();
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

namespace {

// The launch sequence as named steps. A step that ends the launch returns the
// exit status; std::nullopt goes on to the next step.
class DesktopLaunch {
 public:
  explicit DesktopLaunch(LauncherDeps& deps)
      : deps_(deps), ui_(*deps.platform), err_(deps.err ? *deps.err : std::cerr) {}

  ~DesktopLaunch() {
    // Whatever step ended the launch: the service before the store, the log,
    // then the locks.
    service_.reset();
    init_.store.reset();
    closeLog();
  }

  int run(const std::vector<std::string>& args) {
    if (auto status = parseCommandLine(args)) return *status;
    for (auto step : {&DesktopLaunch::checkIsolation, &DesktopLaunch::handOverToRunningInstance,
                      &DesktopLaunch::takeInstanceLocks, &DesktopLaunch::openLog, &DesktopLaunch::openStore,
                      &DesktopLaunch::applyPasswordReset, &DesktopLaunch::startService}) {
      if (auto status = (this->*step)()) return *status;
    }
    return runUntilExit();
  }

 private:
  // A start-up failure: logged and shown in a message box; the exit status
  // is 0, as the box already told the user.
  int report(const Error& e) {
    reportDesktopError(ui_, e);
    return 0;
  }
  // Another instance holds the locks: reported like a failure, but the exit
  // status says the start did not happen.
  int refuse(const Error& e) {
    reportDesktopError(ui_, e);
    return 1;
  }
  // Opens the admin page of the running instance.
  int handOver(const std::string& url) {
    if (auto st = ui_.openURL(url); !st) return report(st.error());
    return 0;
  }
  std::optional<std::string> runningInstance() {
    return deps_.probe ? findExistingDesktopService(cfg_, *deps_.probe) : std::nullopt;
  }

  // 1. The command line, and the default log file.
  std::optional<int> parseCommandLine(const std::vector<std::string>& args) {
    ParseResult parsed = parseApplicationConfig(args, err_);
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
    cfg_ = parsed.cfg;
    if (cfg_.LogPath.empty()) cfg_.LogPath = core::DataLayout(cfg_.DataDir).logFile();
    return std::nullopt;
  }

  // 2. Isolation needs an explicit address and an embedded browser; a
  // password reset is not a desktop session and skips the check.
  std::optional<int> checkIsolation() {
    if (resetting() || !cfg_.DesktopIsolation) return std::nullopt;
    if (auto st = validateDesktopIsolationConfig(webView2RuntimeAvailable(ui_), cfg_); !st) return report(st.error());
    return std::nullopt;
  }

  bool resetting() const { return !cfg_.ResetPassword.empty(); }

  // 3. The default start hands over to an instance that already answers. A
  // password reset never does: whatever answers on the default address may
  // serve another data directory, and handing over would change nothing.
  std::optional<int> handOverToRunningInstance() {
    if (cfg_.DesktopIsolation || cfg_.AddrExplicit || cfg_.PortExplicit) return std::nullopt;
    cfg_.ListenAddr = kDefaultDesktopAddr;
    if (resetting()) return std::nullopt;
    if (auto url = runningInstance()) return handOver(*url);
    return std::nullopt;
  }

  // 4. One instance per data directory (in its canonical form), and one per
  // user unless isolated. A lock held elsewhere probes once more: the other
  // instance may have come up meanwhile. A password reset needs only the
  // data directory: it fails while another process holds it (that
  // instance keeps the password it loaded), and runs beside instances of
  // other data directories.
  std::optional<int> takeInstanceLocks() {
    auto canonical = canonicalDesktopDataDir(cfg_.DataDir);
    if (!canonical) return report(canonical.error());
    auto take = [&](const std::string& name, const char* refusal,
                    std::unique_ptr<platform::NamedLock>& into) -> std::optional<int> {
      auto attempt = deps_.acquireMutex ? deps_.acquireMutex(name) : acquireDesktopMutex(name);
      if (!attempt) return report(attempt.error());
      if (attempt->alreadyExists) {
        if (resetting()) return refuse(Error(kResetWhileRunning));
        if (auto url = runningInstance()) return handOver(*url);
        return refuse(Error(refusal));
      }
      into = std::move(attempt->lock);
      return std::nullopt;
    };
    if (auto status = take(desktopProfileMutexName(*canonical), kAlreadyRunningForDataDir, profileLock_))
      return status;
    if (!cfg_.DesktopIsolation && !resetting()) {
      if (auto status = take(kDesktopGlobalMutex, kAlreadyRunning, globalLock_)) return status;
    }
    return std::nullopt;
  }

  // 5. The log file.
  std::optional<int> openLog() {
    auto sink = deps_.configureLogging(cfg_.LogPath);
    if (!sink) return report(sink.error());
    logSink_ = *sink;
    return std::nullopt;
  }

  // 6. Data directory, certificate, store.
  std::optional<int> openStore() {
    auto init = deps_.initializeApplication(cfg_);
    if (!init) return report(init.error());
    init_ = std::move(*init);
    return std::nullopt;
  }

  // 7. A password reset ends here.
  std::optional<int> applyPasswordReset() {
    auto done = deps_.applyPasswordReset(*init_.store, cfg_);
    if (!done) return report(done.error());
    if (!*done) return std::nullopt;
    desktopMessageBox(ui_, kDesktopTitle, kPasswordResetDone, platform::MessageBoxStyle::kPlain);
    return 0;
  }

  // 8. The service.
  std::optional<int> startService() {
    auto svc = deps_.startApplicationService(*init_.store, init_.certPath, init_.keyPath, cfg_);
    if (!svc) return report(svc.error());
    service_ = std::move(*svc);
    return std::nullopt;
  }

  // 9. The desktop host until the user exits, then the orderly shutdown.
  // A serving failure after start-up ends the desktop host and the process
  // (status 1) instead of leaving a window in front of a dead listener.
  int runUntilExit() {
    ApplicationService& service = *service_;
    std::mutex serveMu;
    std::optional<Error> serveErr;
    std::thread serveWatch([&] {
      auto e = service.WaitServeError();
      if (!e) return;
      {
        std::lock_guard lk(serveMu);
        serveErr = std::move(e);
      }
      ui_.requestExit();
    });

    Status uiStatus = deps_.runDesktopUI ? deps_.runDesktopUI(service, cfg_) : runDesktopUI(ui_, service, cfg_);
    std::optional<Error> failed;
    {
      std::lock_guard lk(serveMu);
      failed = serveErr;
    }
    if (failed) reportDesktopError(ui_, *failed);
    else if (!uiStatus) reportDesktopError(ui_, uiStatus.error());

    deps_.shutdownApplicationService(service);
    serveWatch.join();
    if (!failed) {
      std::lock_guard lk(serveMu);
      if (serveErr) {
        failed = serveErr;
        reportDesktopError(ui_, *failed);
      }
    }
    // Monitor, service, store, log, global lock, profile lock, in this order.
    if (deps_.stopSystemMonitor) deps_.stopSystemMonitor();
    service_.reset();
    init_.store.reset();
    closeLog();
    globalLock_.reset();
    profileLock_.reset();
    return failed ? 1 : 0;
  }

  void closeLog() {
    if (!logSink_) return;
    if (log::sink() == logSink_) log::setSink(nullptr);
    logSink_.reset();
  }

  LauncherDeps& deps_;
  platform::DesktopPlatform& ui_;
  std::ostream& err_;
  ApplicationConfig cfg_;
  std::unique_ptr<platform::NamedLock> profileLock_;
  std::unique_ptr<platform::NamedLock> globalLock_;
  std::shared_ptr<log::Sink> logSink_;
  Initialized init_;
  std::unique_ptr<ApplicationService> service_;
};

}  // namespace

int runDesktopApplication(const std::vector<std::string>& args, LauncherDeps& deps) {
  DesktopLaunch launch(deps);
  return launch.run(args);
}

}  // namespace vorna::app
