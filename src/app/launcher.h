// The desktop launcher: the whole life of a normal process. It turns the
// command line into a running service inside the desktop host and back into
// an orderly exit, and keeps the program to one instance per data directory
// (always) and one per user (unless desktop isolation is on). A second start
// with the default options hands over to the running instance by opening its
// admin page; a password reset never hands over.
//
// The locks are named flock files (platform/instance_lock.h):
// "VornaDesktop.lock" and "VornaDesktopProfile_<32 hex>.lock".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "app/service.h"
#include "base/error.h"
#include "platform/desktop_platform.h"
#include "platform/instance_lock.h"

namespace vorna::app {

inline constexpr const char* kDesktopGlobalMutex = "VornaDesktop";
inline constexpr const char* kDesktopProfileMutexPrefix = "VornaDesktopProfile_";
inline constexpr const char* kDefaultDesktopAddr = "127.0.0.1:19188";
inline constexpr const char* kAlreadyRunningForDataDir = "Vorna desktop is already running for this data directory";
inline constexpr const char* kAlreadyRunning = "Vorna desktop is already running";
inline constexpr const char* kPasswordResetDone = "Admin password reset complete.";
inline constexpr const char* kResetWhileRunning =
    "Cannot reset the admin password: Vorna is running for this data directory; stop it first";

// True when VORNA_SIDECAR_GUARD is "1" after trimming blanks: the process is a
// tunnel guard, not the desktop program.
bool isSidecarGuardProcess();

// The data directory made absolute, created when missing (0755, with
// parents), every symbolic link resolved and the path cleaned. Letter case is
// kept: paths are case-sensitive here.
Result<std::string> canonicalDesktopDataDir(const std::string& dataDir);
// "VornaDesktopProfile_" + the first 16 bytes of SHA-256(canonical dir), hex.
std::string desktopProfileMutexName(const std::string& canonicalDir);

Status validateDesktopIsolationConfig(bool runtimeAvailable, const ApplicationConfig& cfg);

// admin_base_path of the data directory's config.json, normalised; "/@admin"
// when the directory is blank, the file is missing, unreadable or not JSON, or
// the value is empty or invalid.
std::string desktopConfiguredAdminBasePath(const std::string& dataDir);

struct DesktopSession {
  bool needSetup = false;
  bool loggedIn = false;
};
// The session endpoint's answer as Vorna gives it: an object whose `data`
// holds both `need_setup` and `logged_in` as booleans, and `product` "vorna"
// when present at either level. nullopt for anything else.
std::optional<DesktopSession> decodeDesktopSession(std::string_view body);

// The probe's transport: one GET with a 900 ms time-out, body included. Over
// https the server is verified against `caFile` only (the request fails when
// that file does not exist).
struct ProbeResponse {
  int status = 0;
  std::string body;
};
class DesktopProbeClient {
 public:
  virtual ~DesktopProbeClient() = default;
  virtual Result<ProbeResponse> get(const std::string& url, const std::string& caFile) = 0;
};
// Over http::Client.
std::unique_ptr<DesktopProbeClient> newDesktopProbeClient();

// The admin URL of an instance that answers on 127.0.0.1:19188, trying the
// configured scheme first. Never asks when -addr or -port was given.
std::optional<std::string> findExistingDesktopService(const ApplicationConfig& cfg, DesktopProbeClient& client);

// Everything the launcher reaches outside itself, so its flows can be tested
// with fakes. main() fills it with the real operations.
struct LauncherDeps {
  platform::DesktopPlatform* platform = nullptr;
  DesktopProbeClient* probe = nullptr;
  // Named locks; the default uses platform::lockDirectory().
  std::function<Result<platform::LockAttempt>(const std::string& name)> acquireMutex;
  std::function<Result<std::shared_ptr<log::Sink>>(const std::string& logPath)> configureLogging;
  std::function<Result<Initialized>(const ApplicationConfig&)> initializeApplication;
  std::function<Result<bool>(core::Store&, const ApplicationConfig&)> applyPasswordReset;
  std::function<Result<std::unique_ptr<ApplicationService>>(core::Store&, const std::string& certPath,
                                                            const std::string& keyPath, const ApplicationConfig&)>
      startApplicationService;
  std::function<void(ApplicationService&)> shutdownApplicationService;
  // The desktop host; defaults to runDesktopUI on `platform`.
  std::function<Status(ApplicationService&, const ApplicationConfig&)> runDesktopUI;
  // Stops the system monitor's sampler (when that subsystem is present).
  std::function<void()> stopSystemMonitor;
  // Usage text and flag errors.
  std::ostream* err = nullptr;
};

// acquireDesktopMutex over the default lock directory.
Result<platform::LockAttempt> acquireDesktopMutex(const std::string& name);

// The launch sequence. Returns the exit status: 0 after a normal exit and
// after a reported start-up failure, 2 for a command line that does not parse,
// 1 when another instance holds the locks (and does not answer), when a
// password reset meets an instance of its data directory, or when serving
// failed after start-up.
int runDesktopApplication(const std::vector<std::string>& args, LauncherDeps& deps);

}  // namespace vorna::app
