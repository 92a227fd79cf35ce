// The application manager: the folder tree of every installed VRA
// application under <data>/vra, one state record (state.json) per
// application, the live runtimes, and the locks that keep operations on one
// application apart.
//
// Thread-safety: every public method may be called from any thread. An
// operation that changes one application holds that application's lock for
// its whole length; the manager lock `mu_` is taken only inside an
// application lock and only around memory plus, in updateState, the one
// state file write. Lifetime: Close() stops every runtime; the destructor
// closes too and joins the manager's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vra/app_config.h"
#include "vra/manifest.h"
#include "vra/package.h"
#include "vra/state.h"
#include "vra/wizard.h"

namespace vorna::vra {

class DockerRunner;
struct RuntimeHandle;
class ProcessLauncher;

// Every time limit of the runtimes, with the designed values as defaults, so
// tests shorten them instead of sleeping.
struct ManagerOptions {
  NowFn now = systemNow();
  std::chrono::milliseconds readyTimeout{35000};
  std::chrono::milliseconds readyTick{200};
  std::chrono::milliseconds stopTimeout{10000};  // Stop's wait for the runtime
  std::chrono::milliseconds stopGrace{10000};    // graceful stop before the kill
  std::chrono::milliseconds killWait{2000};      // wait after the kill
  std::chrono::milliseconds composeCleanupTimeout{15000};
  std::chrono::milliseconds composeStopTimeout{35000};
  std::chrono::milliseconds probeDialTimeout{1000};
  std::chrono::milliseconds probeRequestTimeout{2000};
  // The environment applications start from; empty: this process's,
  // scrubbed of Vorna's secrets.
  std::vector<std::string> baseEnvironment;
  // A native application log at or above this size is moved to
  // application.log.1 at the next start.
  uint64_t logRotateBytes = uint64_t(10) << 20;
  // The package limits of install and upgrade (tests lower the free space).
  PackageLimits packageLimits;
};

// The result of an upgrade: the new record, and whether required wizard
// values of the new version are missing (it was then left waiting).
struct UpgradeResult {
  State state;
  bool requiresReconfig = false;
  std::vector<std::string> reconfigFields;
};
// One flat object: the state's keys, then requiresReconfig and (when any)
// reconfigFields.
Json upgradeResultJSON(const UpgradeResult& r);

// The values a start hands to the runtime.
struct RuntimeBindings {
  std::map<std::string, std::string> fieldVariables;  // "field.<name>" -> text
  std::vector<std::string> environmentNames;         // bound names, sorted
  // Bound environment variables, name -> text.
  std::map<std::string, std::string> environmentValues(const std::string& runtime, const Manifest& m) const;
};

// The sorted environment names that the manifest's wizard bindings set for
// the runtime ("docker" or anything else for native).
std::vector<std::string> bindingEnvironmentKeys(const std::string& runtime, const Manifest& m);

class Manager {
 public:
  // Builds the manager over `root` and loads every state.
  static Result<std::shared_ptr<Manager>> NewManager(const std::string& root, std::shared_ptr<DockerRunner> docker,
                                                     ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Root() const { return root_; }
  std::string AppRoot(const std::string& id) const;
  std::string VersionDir(const std::string& id, const std::string& version) const;
  std::string DataDir(const std::string& id) const;
  std::string RunDir(const std::string& id) const;
  std::string VarDir(const std::string& id) const;
  std::string LogDir(const std::string& id) const;
  std::string SocketPath(const std::string& id) const;
  std::string statePath(const std::string& id) const;

  std::vector<State> List() const;
  Result<State> Get(const std::string& id) const;
  // What the application proxy asks on every request, without copying the
  // record; nullopt instead of waiting while an operation holds the manager
  // lock (an event loop then hands the request to a worker).
  struct ProxyView {
    bool installed = false;
    bool socket = false;
    bool running = false;
  };
  std::optional<ProxyView> TryProxyView(const std::string& id) const;

  // ---- run control ----
  Result<State> Start(const Context& ctx, const std::string& id);
  // As Start, refused with kErrStoppedByUser for an application the
  // administrator stopped (the error carries no state; see lastState()).
  Result<State> StartOnDemand(const Context& ctx, const std::string& id);
  Result<State> Stop(const Context& ctx, const std::string& id, bool stoppedByUser);
  Result<State> Restart(const Context& ctx, const std::string& id);
  // Starts every enabled application, one after another in list order.
  void StartEnabled(const Context& ctx);
  // Stops every runtime in parallel, writing no state; returns when all
  // stopped or `ctx` ends. Later starts fail with kErrManagerClosed.
  void Close(const Context& ctx);
  Result<std::string> IconPath(const std::string& id) const;
  Result<std::string> SocketTarget(const std::string& id) const;
  // The install or config form of an installed application with the values
  // to show, passwords masked.
  Result<vra::WizardView> WizardView(const std::string& id, const std::string& view) const;

  // ---- lifecycle ----
  // A failed start after a complete install fails with "application
  // installed but failed to start"; the application stays installed and
  // Get() shows the state the start left, and `installedID` (when given) is
  // set to the application's ID. Every other failure leaves nothing of the
  // install behind (data kept by an earlier uninstall stays).
  Result<State> Install(const Context& ctx, const std::string& packagePath, bool start,
                        const SubmittedConfig& submitted, std::string* installedID = nullptr);
  // Either the new version is installed, or the old one is restored with its
  // configuration; a running application runs again either way. After a
  // failure Get() shows the state left.
  Result<UpgradeResult> UpgradeWithOptions(const Context& ctx, const std::string& packagePath,
                                           const SubmittedConfig& submitted);
  Result<State> SaveConfig(const Context& ctx, const std::string& id, const SubmittedConfig& submitted, bool restart);
  // Without removeData only the data folder stays.
  Status Uninstall(const Context& ctx, const std::string& id, bool removeData);

  // ---- used by install/upgrade and tests ----
  // Releases the application's lock when destroyed.
  std::unique_lock<std::mutex> lockApp(const std::string& id);
  Status ensureOpen() const;
  Result<State> updateState(const std::string& id, const std::function<void(State&)>& change);
  Status setState(State& s);
  // The failed state and the cause; the write error instead when the state
  // cannot be written.
  std::pair<State, Error> failState(const std::string& id, const Error& cause);
  // The form an installed version uses, or none.
  Result<std::optional<WizardForm>> wizardFormsFor(const std::string& versionDir, const Manifest& m) const;

  const ManagerOptions& options() const { return opts_; }
  bool hasRuntime(const std::string& id) const;

  // Calls `fn` with an application's ID each time one of its runs has ended
  // (stopped, killed or exited), on the thread that saw it end and outside
  // the manager's state lock: for what holds resources tied to a run, such
  // as pooled connections to its socket. `fn` must not wait on the manager.
  void onRunEnded(std::function<void(const std::string& id)> fn);

 private:
  friend struct ManagerRuntime;
  Manager(std::string root, std::shared_ptr<DockerRunner> docker, ManagerOptions opts);
  Status loadStates();

  Result<State> startLocked(const Context& ctx, const std::string& id, bool onDemand);
  Result<State> stopLocked(const Context& ctx, const std::string& id, bool stoppedByUser, bool removeVolumes);
  Result<State> restartLocked(const Context& ctx, const std::string& id);

  // Lifecycle steps (lifecycle.cpp).
  struct InitialConfiguration {
    std::string fingerprint;
    bool missing = false;
  };
  Result<std::pair<std::string, Manifest>> extractForLifecycle(const std::string& prefix, const VerifiedPackage& v);
  Result<InitialConfiguration> installConfiguration(const std::string& appDir, const std::string& versionDir,
                                                    const SubmittedConfig& submitted, const Manifest& m);
  Result<std::optional<WizardForm>> previousWizardForm(const std::string& id, const std::string& version) const;

  // Runtime layer (runtime.cpp, supervise.cpp).
  Result<std::shared_ptr<RuntimeHandle>> startRuntime(const Context& runCtx, const RuntimeBindings& b,
                                                      const State& s, const Manifest& m);
  Result<int64_t> resolvePort(const State& s, int64_t preferred) const;
  void watchRuntime(const std::string& id, std::shared_ptr<RuntimeHandle> h);
  Status waitReady(const Context& ctx, const std::shared_ptr<RuntimeHandle>& h, const State& s);
  Status probeRuntime(const State& s) const;
  Status stopRuntime(const std::string& id, const std::shared_ptr<RuntimeHandle>& h, bool force, bool removeVolumes);
  Error runtimeExitError(std::string_view message, const std::optional<Error>& waitErr, const State& s) const;
  std::string applicationLogTail(const std::string& id, const std::string& version) const;
  std::shared_ptr<RuntimeHandle> runtimeFor(const std::string& id) const;
  void dropRuntime(const std::string& id, const std::shared_ptr<RuntimeHandle>& h);
  std::vector<std::string> baseEnvironment() const;

  std::string root_;
  std::string apps_;
  std::shared_ptr<DockerRunner> docker_;
  ManagerOptions opts_;

  mutable std::shared_mutex mu_;
  std::map<std::string, State> states_;
  std::map<std::string, std::shared_ptr<RuntimeHandle>> runs_;
  // Applications whose stop outlived its time limit and still runs.
  std::set<std::string> stopping_;
  bool closed_ = false;

  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> appLocks_;

  std::mutex runEndedMu_;
  std::vector<std::function<void(const std::string&)>> runEnded_;

  // Starts native processes from one thread that lives as long as the
  // manager, so their parent-death signal fires only when Vorna goes.
  std::unique_ptr<ProcessLauncher> launcher_;
  // Exit watchers and stops that outlive their caller.
  BackgroundService tasks_;
};

}  // namespace vorna::vra
