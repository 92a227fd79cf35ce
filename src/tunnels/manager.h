// TunnelManager: the one owner of the tunnel instances. It chooses the
// instance an operation addresses, takes the locks (service lock shared by
// instance operations; manager lock for creation and deletion; one operation
// lock per instance; the store's own lock innermost), and carries out saves,
// starts, stops and status reads. The tool runs under a guard process
// (guard.h) that outlives the program; status is read back from the guard's
// files and the live processes, never from memory.
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tunnels/launch.h"
#include "tunnels/store.h"
#include "tunnels/tool_specs.h"
#include "tunnels/update.h"

namespace vorna::tunnels {

struct TunnelStatus {
  std::string name, instanceID, instanceName;
  bool enable = true;
  std::string logPath;
  bool configured = false;
  std::string desiredState = "stopped";
  bool autoStart = true;
  std::string state;
  bool running = false, active = false, guardRunning = false, childRunning = false, needsApply = false;
  int64_t guardPID = 0, childPID = 0;
  std::string source, sourceInput, configText, configPath, configSHA256;
  std::string cloudflareMode, cloudflareAuthMode;
  bool cloudflareTokenConfigured = false;
  std::string cloudflareTunnelID, cloudflareCredentialsPath, cloudflareURL, cloudflareActiveURL;
  std::string version, binaryPath, downloadMode, sha256, lastError;
  Stamp updatedAt;
};
// The reply form; the cloudflared token is never part of it.
Json encodeTunnelStatus(const TunnelStatus& s);

struct TunnelConfigInput {
  std::string sourceInput, configText;
  std::optional<bool> autoStart;
  std::string cloudflareMode, cloudflareAuthMode, cloudflareToken, cloudflareTunnelID, cloudflareCredentialsPath,
      cloudflareURL;
  std::string version, downloadMode, binaryPath, sha256;
  bool apply = false;
};
Result<TunnelConfigInput> decodeTunnelConfigInput(const Json& j);

Result<std::string> normalizeTunnelDownloadMode(std::string_view mode);
Result<std::string> normalizeTunnelSHA256(std::string_view sha);
Result<std::string> normalizeTunnelBinaryPath(std::string_view path);

// Makes the tool ready: (prepared spec, executable path).
using PrepareFn = std::function<Result<std::pair<ManagedToolSpec, std::string>>(
    const Context&, const std::string& dataDir, const ManagedToolSpec&, const DownloadOptions&)>;

// Runs a long background task (a kernel update); without one the manager
// runs it on a thread of its own that its destructor joins.
using TaskRunner = std::function<void(std::function<void(const Context&)>)>;

struct ManagerOptions {
  DownloadOptions download;
  LaunchOptions launch;
  PrepareFn prepare;  // default prepareManagedTool (prepare.h)
  TaskRunner runTask;
};

class TunnelManager {
 public:
  // Fails with the migration's failure.
  static Result<std::unique_ptr<TunnelManager>> create(std::string dataDir, std::unique_ptr<TunnelStore> store,
                                                       ManagerOptions opts);

  const TunnelStore& store() const { return *store_; }

  // Imports the command-line specs, then starts every configured, enabled,
  // auto-start instance (whatever it asked for last) on tasks of `spawn`.
  void Bootstrap(const Context& ctx, const std::vector<ManagedToolSpec>& specs, bool force,
                 const std::function<void(std::function<void()>)>& spawn);
  Status ImportCLIWithForce(const Context& ctx, const std::vector<ManagedToolSpec>& specs, bool force);

  std::vector<TunnelStatus> List();
  Result<TunnelStatus> Get(std::string_view service);
  std::vector<TunnelStatus> ListInstances(std::string_view service);
  Result<TunnelStatus> GetInstance(std::string_view service, std::string_view id);
  Result<TunnelStatus> CreateInstance(std::string_view service, std::string_view name);
  Status DeleteInstance(const Context& ctx, std::string_view service, std::string_view id);
  // On failure the status (when there is one) comes with the error.
  std::pair<TunnelStatus, Status> SaveInstanceConfig(const Context& ctx, std::string_view service,
                                                     std::string_view id, const TunnelConfigInput& in);
  std::pair<TunnelStatus, Status> StartInstance(const Context& ctx, std::string_view service, std::string_view id);
  std::pair<TunnelStatus, Status> StopInstance(const Context& ctx, std::string_view service, std::string_view id);
  std::pair<TunnelStatus, Status> RestartInstance(const Context& ctx, std::string_view service, std::string_view id);
  Result<std::string> InstanceLogs(std::string_view service, std::string_view id, int64_t maxBytes);
  Status ClearInstanceLogs(std::string_view service, std::string_view id);

  std::string logPath(std::string_view service, std::string_view id) const;
  std::string configPath(const TunnelRecord& r) const;

  // Kernel updates (one task per service at a time).
  Result<ManagedToolUpdate> StartUpdate(std::string_view service);
  Result<ManagedToolUpdate> GetUpdate(std::string_view service);
  // Removes D/app/.update-* folders older than `maxAge`.
  void cleanupStaleUpdateTempDirs(std::chrono::milliseconds maxAge);

  ~TunnelManager();

 private:
  struct UpdateTask;
  void runUpdate(const Context& ctx, UpdateTask& task);
  void publishUpdate(const ManagedToolUpdate& u);
  DownloadOptions updateOptions() const;
  bool serviceKernelPresent(const std::string& service, const std::vector<TunnelRecord>& records) const;
  Result<ManagedToolSpec> validateTunnelUpdateRecords(const std::string& service,
                                                      const std::vector<TunnelRecord>& records) const;
  bool checkInstanceHealth(const Context& ctx, const std::string& service, const std::string& id);
  Status stopUpdateInstances(const Context& ctx, const std::string& service, const std::vector<TunnelRecord>& records,
                             const std::map<std::string, TunnelStatus>& statuses);
  std::pair<int, Status> restartUpdateInstances(const Context& ctx, const std::string& service,
                                                const std::vector<TunnelRecord>& records,
                                                const std::map<std::string, TunnelStatus>& statuses);
  Status applyUpdateVersion(const std::vector<TunnelRecord>& records,
                            const std::function<std::string(const TunnelRecord&)>& version);
  void recordInstanceUpdateError(const std::string& service, const std::string& id, const std::string& text);

  TunnelManager(std::string dataDir, std::unique_ptr<TunnelStore> store, ManagerOptions opts);
  std::shared_mutex& serviceLock(const std::string& service);
  std::mutex& operationLock(const std::string& key);
  std::optional<TunnelRecord> resolveInstance(const std::string& service, const std::string& id) const;
  TunnelRecord newTunnelRecord(const std::string& service, const std::string& id, const std::string& name) const;
  Result<std::string> uniqueTunnelInstanceID(const std::string& service) const;
  std::string nextTunnelInstanceName(const std::string& service) const;

  Status importSpecLocked(const Context& ctx, bool force, const ManagedToolSpec& spec);
  Result<TunnelRecord> saveConfigInstanceLocked(const Context& ctx, const std::string& service, const std::string& id,
                                                const TunnelConfigInput& in);
  struct PreparedConfig {
    std::string path, text, sha;
  };
  Result<PreparedConfig> prepareConfigSource(const Context& ctx, const std::string& source, const TunnelRecord& r);
  Status removeInstanceFiles(const TunnelRecord& r);
  Status migrateLegacyLayout();
  Status migrateLegacyBinary(const TunnelRecord& r);
  ManagedToolSpec specFromRecord(const TunnelRecord& r) const;

  TunnelStatus statusLocked(const std::string& service, const std::string& id);
  std::pair<TunnelStatus, Status> startLocked(const Context& ctx, const std::string& service, const std::string& id);
  // The context bounds preparation only; a stop never consults it.
  std::pair<TunnelStatus, Status> stopLocked(const Context& ctx, const std::string& service, const std::string& id);
  using Operation = std::pair<TunnelStatus, Status> (TunnelManager::*)(const Context&, const std::string&,
                                                                      const std::string&);
  // Resolves the instance, takes the service and operation locks, runs `op`.
  std::pair<TunnelStatus, Status> runInstanceOperation(const Context& ctx, std::string_view service,
                                                       std::string_view id, Operation op);
  std::pair<TunnelStatus, Status> restartLocked(const Context& ctx, const std::string& service, const std::string& id);
  std::pair<TunnelStatus, Status> setTunnelError(const std::string& service, const std::string& id, const Error& e);
  Status stopProcesses(const std::string& key);
  Result<bool> sidecarGuardLockHeld(const std::string& key);

  std::string dataDir_;
  std::unique_ptr<TunnelStore> store_;
  ManagerOptions opts_;
  std::mutex mu_;
  std::mutex opLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> opLocks_;
  std::mutex serviceLocksMu_;
  std::map<std::string, std::unique_ptr<std::shared_mutex>> serviceLocks_;
  std::mutex importMu_;
  std::mutex updatesMu_;
  std::map<std::string, ManagedToolUpdate> updates_;
  // Services whose update task runs (taken without waiting by StartUpdate,
  // released by the task when it has ended).
  std::set<std::string> updatesRunning_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace vorna::tunnels
