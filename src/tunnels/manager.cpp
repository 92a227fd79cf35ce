/*
 * Keeps the stored tunnel instances of each service and drives their guard processes. Each record
 * lives in a TunnelStore and has a per-instance folder under the data directory, named from its
 * runtime key, holding its config file, guard.log and sidecar state. Saving merges input over the
 * stored record and writes the config file. Starting rewrites and hashes that file, prepares the
 * tool executable through opts_.prepare, then launches a guard; stopping ends the guard, then the
 * child, and checks that the lock is free. Status comes from the record plus live checks of the
 * lock-state and child-state files. Callers take a service's shared lock first, then mu_ where it
 * is used, then the per-runtime-key operation mutex.
 */
#include "tunnels/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/http_client.h"
#include "tunnels/cloudflare_config.h"
#include "tunnels/prepare.h"
#include "tunnels/tool_install.h"
#include "tunnels/public_url.h"
#include "tunnels/sidecar.h"

namespace vorna::tunnels {

namespace {

constexpr int64_t kMaxLogRead = 1048576;

// A child counts as alive if sidecarChildMatches accepts it. The looser sidecarChildProcessMatches
// is tried only when the recorded start token is blank, so a state that has a token is judged by
// the first check alone.
bool childAlive(const SidecarChildState& cs) {
  if (sidecarChildMatches(cs)) return true;
  return trimSpace(cs.processStartToken).empty() && sidecarChildProcessMatches(cs);
}

// The name and config digest must match exactly. Version and binary path are compared only when
// the record sets them: a record with version "" matches a runtime of any version.
bool runMatches(const std::string& name, const std::string& sha, const std::string& version,
                const std::string& binary, const TunnelRecord& r) {
  if (name != r.name || sha != r.configSHA256) return false;
  if (!r.version.empty() && version != r.version) return false;
  if (!r.binaryPath.empty() && !sameSidecarPath(binary, r.binaryPath)) return false;
  return true;
}

// A record with no config digest never matches, so an active instance with such a record always
// reports needsApply. A match from either the child state or the lock state is enough.
bool tunnelRuntimeMatchesRecord(const std::optional<SidecarChildState>& cs, const std::optional<SidecarLockState>& ls,
                                const TunnelRecord& r) {
  if (r.configSHA256.empty()) return false;
  if (cs && runMatches(cs->name, cs->configSHA256, cs->version, cs->binaryPath, r)) return true;
  if (ls && runMatches(ls->name, ls->configSHA256, ls->version, ls->binaryPath, r)) return true;
  return false;
}

// Opens without O_CREAT, so a missing log is left missing and counts as success. fsync makes the
// new zero size durable. The descriptor is closed on both paths.
Status truncateLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("open " + path));
  }
  // The first failure of ftruncate or fsync sets the status; close still runs before returning.
  Status st;
  if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) st = fail(sysError("truncate " + path));
  ::close(fd);
  return st;
}

}  // namespace

// Booleans and the identity fields are always written. Empty strings and zero PIDs are left out.
// The Cloudflare token appears only as a configured flag, and updated_at is always written through
// formatStamp.
Json encodeTunnelStatus(const TunnelStatus& s) {
  Json j = Json::object();
  // Writes a key only when its value is non-empty, so clients see no key rather than "".
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  j["name"] = s.name;
  j["instance_id"] = s.instanceID;
  j["instance_name"] = s.instanceName;
  j["enable"] = s.enable;
  text("log_path", s.logPath);
  j["configured"] = s.configured;
  j["desired_state"] = s.desiredState;
  j["auto_start"] = s.autoStart;
  j["state"] = s.state;
  j["running"] = s.running;
  j["active"] = s.active;
  j["guard_running"] = s.guardRunning;
  j["child_running"] = s.childRunning;
  j["needs_apply"] = s.needsApply;
  if (s.guardPID) j["guard_pid"] = s.guardPID;
  if (s.childPID) j["child_pid"] = s.childPID;
  text("source", s.source);
  text("source_input", s.sourceInput);
  text("config_text", s.configText);
  text("config_path", s.configPath);
  text("config_sha256", s.configSHA256);
  text("cloudflare_mode", s.cloudflareMode);
  text("cloudflare_auth_mode", s.cloudflareAuthMode);
  if (s.cloudflareTokenConfigured) j["cloudflare_token_configured"] = true;
  text("cloudflare_tunnel_id", s.cloudflareTunnelID);
  text("cloudflare_credentials_path", s.cloudflareCredentialsPath);
  text("cloudflare_url", s.cloudflareURL);
  text("cloudflare_active_url", s.cloudflareActiveURL);
  text("version", s.version);
  text("binary_path", s.binaryPath);
  text("download_mode", s.downloadMode);
  text("sha256", s.sha256);
  text("last_error", s.lastError);
  j["updated_at"] = formatStamp(s.updatedAt);
  return j;
}

// Reads each string field through readString and fails on the first field that readString rejects.
// The result is not merged with anything here.
Result<TunnelConfigInput> decodeTunnelConfigInput(const Json& j) {
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into a configuration", jsonTypeName(j)));
  TunnelConfigInput in;
  for (auto [key, field] : {std::pair{"source_input", &in.sourceInput}, {"config_text", &in.configText},
                            {"cloudflare_mode", &in.cloudflareMode}, {"cloudflare_auth_mode", &in.cloudflareAuthMode},
                            {"cloudflare_token", &in.cloudflareToken}, {"cloudflare_tunnel_id", &in.cloudflareTunnelID},
                            {"cloudflare_credentials_path", &in.cloudflareCredentialsPath},
                            {"cloudflare_url", &in.cloudflareURL}, {"version", &in.version},
                            {"download_mode", &in.downloadMode}, {"binary_path", &in.binaryPath},
                            {"sha256", &in.sha256}})
    if (auto st = readString(j, key, *field); !st) return fail(st.error());
  // auto_start is optional: when it is absent or null, in.autoStart stays empty, so saving keeps
  // the stored flag.
  if (const Json* m = findMember(j, "auto_start"); m && !m->is_null()) {
    bool v = false;
    if (auto st = readBool(j, "auto_start", v); !st) return fail(st.error());
    in.autoStart = v;
  }
  if (auto st = readBool(j, "apply", in.apply); !st) return fail(st.error());
  return in;
}

// Trims and lowercases before checking, so " Always " becomes "always". Blank input means "auto";
// any other word is an input error.
Result<std::string> normalizeTunnelDownloadMode(std::string_view mode) {
  std::string m = toLower(trimSpace(mode));
  if (m.empty()) return std::string("auto");
  if (m == "auto" || m == "always" || m == "never") return m;
  return fail(invalidInput("download mode must be auto, always, or never"));
}

// Blank means no checksum and is returned as is. Anything else must be exactly 64 hex digits and
// comes back lowercase, so 63 characters or a 'g' are rejected.
Result<std::string> normalizeTunnelSHA256(std::string_view sha) {
  std::string s = trimSpace(sha);
  if (s.empty()) return s;
  if (s.size() != 64) return fail(invalidInput("SHA-256 is invalid"));
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail(invalidInput("SHA-256 is invalid"));
  return toLower(s);
}

// Blank means no override. Otherwise the path is made absolute and must pass ensureExecutable. A
// missing file or a directory is re-tagged kErrInvalid with its errno kept, so callers treat it as
// bad input; other errors pass through unchanged.
Result<std::string> normalizeTunnelBinaryPath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p.empty()) return p;
  auto abs = absPath(p);
  if (!abs) return fail(abs.error());
  if (auto st = ensureExecutable(*abs); !st) {
    int err = st.error().sysErrno();
    if (err == ENOENT || err == EISDIR) return fail(Error(st.error().message(), kErrInvalid, err));
    return fail(st.error());
  }
  return *abs;
}

// ---- construction and locks ----

TunnelManager::TunnelManager(std::string dataDir, std::unique_ptr<TunnelStore> store, ManagerOptions opts)
    : dataDir_(std::move(dataDir)), store_(std::move(store)), opts_(std::move(opts)) {
  // Uses the real tool preparation unless the options inject another one.
  if (!opts_.prepare) opts_.prepare = prepareManagedTool;
}

// The manager is returned only if legacy migration succeeds. Cleanup of stale update temp dirs
// runs after it, and its result is not checked.
Result<std::unique_ptr<TunnelManager>> TunnelManager::create(std::string dataDir, std::unique_ptr<TunnelStore> store,
                                                             ManagerOptions opts) {
  std::unique_ptr<TunnelManager> m(new TunnelManager(std::move(dataDir), std::move(store), std::move(opts)));
  if (auto st = m->migrateLegacyLayout(); !st) return fail(st.error());
  m->cleanupStaleUpdateTempDirs(m->opts_.download.timings.staleUpdateAge);
  return m;
}

// Lazily creates one shared_mutex per trimmed service name. The unique_ptr keeps each mutex at a
// stable address, so the returned reference stays valid after serviceLocksMu_ is released. Entries
// are never removed here.
std::shared_mutex& TunnelManager::serviceLock(const std::string& service) {
  std::lock_guard lk(serviceLocksMu_);
  auto& p = serviceLocks_[trimSpace(service)];
  if (!p) p = std::make_unique<std::shared_mutex>();
  return *p;
}

// Same scheme as serviceLock, keyed by trimmed runtime key (or a bare service name during import).
// It serialises start, stop, save and delete for one instance.
std::mutex& TunnelManager::operationLock(const std::string& key) {
  std::lock_guard lk(opLocksMu_);
  auto& p = opLocks_[trimSpace(key)];
  if (!p) p = std::make_unique<std::mutex>();
  return *p;
}

// A blank id asks the store for the service's record through get(service); any other id must name
// an existing instance exactly.
std::optional<TunnelRecord> TunnelManager::resolveInstance(const std::string& service, const std::string& id) const {
  if (trimSpace(id).empty()) return store_->get(service);
  return store_->getInstance(service, id);
}

// Builds an unsaved record. A blank id becomes "default" and a blank name becomes "实例1". The
// record starts enabled, auto-starting and stopped, then goes through normalizeTunnelRecord.
TunnelRecord TunnelManager::newTunnelRecord(const std::string& service, const std::string& id,
                                            const std::string& name) const {
  TunnelRecord r;
  r.name = trimSpace(service);
  r.instanceID = trimSpace(id).empty() ? "default" : trimSpace(id);
  r.instanceName = trimSpace(name).empty() ? "实例1" : trimSpace(name);
  r.enable = true;
  r.autoStart = true;
  r.createdAt = Stamp::now();
  r.desiredState = "stopped";
  return normalizeTunnelRecord(std::move(r));
}

// Tries up to 8 random IDs and returns the first one the store does not hold. After 8 collisions
// it fails instead of looping.
Result<std::string> TunnelManager::uniqueTunnelInstanceID(const std::string& service) const {
  for (int i = 0; i < 8; i++) {
    auto id = randomHex(8);
    if (!id) return fail(id.error());
    if (!store_->getInstance(service, *id)) return *id;
  }
  return fail("failed to allocate a unique tunnel instance ID");
}

// Returns the lowest-numbered free name: with "实例1" and "实例3" taken it yields "实例2". The loop ends
// because the record list is finite.
std::string TunnelManager::nextTunnelInstanceName(const std::string& service) const {
  auto records = store_->listByType(service);
  for (int n = 1;; n++) {
    std::string candidate = n == 1 ? "实例1" : fmt::format("实例{}", n);
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.instanceName == candidate; }))
      return candidate;
  }
}

// Gives <dataDir>/<safe runtime key>/guard.log. Its rotated copies .1 to .3 sit beside it and are
// removed or truncated by the functions below.
std::string TunnelManager::logPath(std::string_view service, std::string_view id) const {
  return joinPath(joinPath(dataDir_, safePathComponent(tunnelRuntimeKey(service, id))), "guard.log");
}

// Shares the instance folder with the log. cloudflared gets config.json; every other service gets
// config.toml.
std::string TunnelManager::configPath(const TunnelRecord& r) const {
  std::string folder = joinPath(dataDir_, safePathComponent(tunnelRuntimeKey(r.name, r.instanceID)));
  return joinPath(folder, trimSpace(r.name) == "cloudflared" ? "config.json" : "config.toml");
}

// Copies the record's tool settings into a spec keyed by the instance's runtime key.
ManagedToolSpec TunnelManager::specFromRecord(const TunnelRecord& r) const {
  ManagedToolSpec s;
  s.name = r.name;
  s.runtimeKey = tunnelRuntimeKey(r.name, r.instanceID);
  s.repo = toolRepo(r.name);
  // A non-blank frpRepo in the download options overrides the default repository, only for frpc.
  if (r.name == "frpc" && !trimSpace(opts_.download.release.frpRepo).empty())
    s.repo = trimSpace(opts_.download.release.frpRepo);
  s.version = r.version;
  s.configPath = r.configPath;
  s.configSHA256 = r.configSHA256;
  s.binaryPath = r.binaryPath;
  s.downloadMode = r.downloadMode;
  s.sha256 = r.sha256;
  s.executableNames = toolExecutableNames(r.name);
  return s;
}

// ---- start-up ----

void TunnelManager::Bootstrap(const Context& ctx, const std::vector<ManagedToolSpec>& specs, bool force,
                              const std::function<void(std::function<void()>)>& spawn) {
  // Imports command-line specs first, so the auto-start pass sees the imported records. An import
  // failure is only logged.
  if (!specs.empty())
    if (auto st = ImportCLIWithForce(ctx, specs, force); !st)
      log::printf("[tunnel] command-line import failed: {}", st.error().message());
  // Each configured, enabled, auto-start instance is started through spawn. The lambda captures
  // copies of ctx, service and id because the loop variables change before the task runs. A start
  // failure is only logged.
  for (auto svc : kServices) {
    for (const auto& s : ListInstances(svc)) {
      if (!s.configured || !s.autoStart || !s.enable) continue;
      std::string service(svc), id = s.instanceID;
      spawn([this, ctx, service, id] {
        auto [status, st] = StartInstance(ctx, service, id);
        if (!st) log::printf("[{}/{}] automatic start failed: {}", service, id, st.error().message());
      });
    }
  }
}

// importMu_ serialises whole imports. Each spec takes its service's shared lock, then the
// operation lock for the stored record's key, or the bare service name when no record exists.
// Failures are collected and joined with "; " so one bad spec does not stop the rest.
Status TunnelManager::ImportCLIWithForce(const Context& ctx, const std::vector<ManagedToolSpec>& specs, bool force) {
  std::lock_guard importLock(importMu_);
  std::vector<std::string> failures;
  for (const auto& spec : specs) {
    std::string service = trimSpace(spec.name);
    if (!isService(service)) {
      failures.push_back(unsupportedTunnel(service).message());
      continue;
    }
    std::shared_lock svcLock(serviceLock(service));
    auto found = store_->get(service);
    std::lock_guard op(operationLock(found ? tunnelRuntimeKey(service, found->instanceID) : service));
    // Without force, an already configured service keeps its stored settings and the CLI values
    // are dropped.
    if (found && found->configured && !force) {
      log::printf("[{}] module configuration already exists; startup parameters were ignored", service);
      continue;
    }
    if (auto st = importSpecLocked(ctx, force, spec); !st)
      failures.push_back(fmt::format("{}: {}", service, st.error().message()));
  }
  if (!failures.empty()) return fail(join(failures, "; "));
  return {};
}

// Works on the record that store_->get(service) returns, or a new default instance.
Status TunnelManager::importSpecLocked(const Context& ctx, bool force, const ManagedToolSpec& specIn) {
  ManagedToolSpec spec = specIn;
  std::string service = trimSpace(spec.name);
  auto found = store_->get(service);
  TunnelRecord base = found ? *found : newTunnelRecord(service, "default", "");
  std::string version = trimSpace(spec.version);
  // Under force, values already stored win over the CLI's: version, binary path, download mode and
  // checksum are taken from the existing record when set.
  if (force && found) {
    if (!trimSpace(base.version).empty()) version = trimSpace(base.version);
    if (!trimSpace(base.binaryPath).empty()) spec.binaryPath = base.binaryPath;
    if (!trimSpace(base.downloadMode).empty()) spec.downloadMode = base.downloadMode;
    if (!trimSpace(base.sha256).empty()) spec.sha256 = base.sha256;
  }
  if (version.empty()) version = defaultVersion(service);
  auto mode = normalizeTunnelDownloadMode(spec.downloadMode);
  if (!mode) return fail(mode.error());
  auto sha = normalizeTunnelSHA256(spec.sha256);
  if (!sha) return fail(sha.error());
  // cloudflared has no config file to import. It is built from the required token in named/token
  // mode through the normal save path, then marked as a running CLI source.
  if (service == "cloudflared") {
    std::string token = trimSpace(spec.cloudflareToken);
    if (token.empty()) return fail(invalidInput("Cloudflare tunnel token is required"));
    TunnelConfigInput in;
    in.cloudflareMode = "named";
    in.cloudflareAuthMode = "token";
    in.cloudflareToken = token;
    in.version = version;
    in.downloadMode = *mode;
    in.sha256 = *sha;
    in.binaryPath = trimSpace(spec.binaryPath);
    auto stored = saveConfigInstanceLocked(ctx, service, base.instanceID, in);
    if (!stored) return fail(stored.error());
    stored->desiredState = "running";
    stored->source = "cli";
    stored->updatedAt = Stamp::now();
    stored->logPath = logPath(service, stored->instanceID);
    return store_->put(*stored);
  }
  // A config URL wins over a config path when both are given.
  std::string source = !trimSpace(spec.configURL).empty() ? trimSpace(spec.configURL) : trimSpace(spec.configPath);
  if (source.empty()) return fail(invalidInput("configuration source is empty"));
  // prepareConfigSource writes the instance's config file and returns what landed on disk, so text
  // and digest describe the same bytes.
  auto prepared = prepareConfigSource(ctx, source, base);
  if (!prepared) return fail(prepared.error());
  base.configured = true;
  base.desiredState = "running";
  // Stores the effective flag, so the record holds a concrete value.
  base.autoStart = base.effectiveAutoStart();
  base.source = "cli";
  base.sourceInput = source;
  base.configText = prepared->text;
  base.configPath = prepared->path;
  base.configSHA256 = prepared->sha;
  base.version = version;
  base.downloadMode = *mode;
  base.sha256 = *sha;
  base.binaryPath = trimSpace(spec.binaryPath);
  base.logPath = logPath(service, base.instanceID);
  base.updatedAt = Stamp::now();
  return store_->put(base);
}

// Only frpc and easytier default instances are migrated, and nothing happens when the store is
// unusable. If the record's config path is not the per-instance target and the target does not
// exist yet, the target is filled from the stored text, otherwise from the first readable file
// among the recorded path and <dataDir>/app/tunnels/<service>/config.toml.
Status TunnelManager::migrateLegacyLayout() {
  if (!store_->usable()) return {};
  for (std::string service : {"frpc", "easytier"}) {
    auto found = store_->getInstance(service, "default");
    if (!found) continue;
    TunnelRecord r = *found;
    std::string target = configPath(r);
    if (!sameSidecarPath(r.configPath, target)) {
      struct stat st{};
      // Any stat failure other than a missing file aborts creation of the manager.
      if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(sysError("stat " + target));
        if (!trimSpace(r.configText).empty()) {
          if (auto w = writeTunnelConfigFile(target, r.configText); !w) return w;
        } else {
          std::string legacy = joinPath(joinPath(joinPath(dataDir_, "app"), "tunnels"),
                                        joinPath(safePathComponent(service), "config.toml"));
          for (const auto& candidate : {r.configPath, legacy}) {
            if (trimSpace(candidate).empty() || sameSidecarPath(candidate, target)) continue;
            auto text = readFile(candidate);
            if (!text) {
              // A missing candidate is skipped so the next one can be tried; other read errors
              // abort.
              if (text.error().notFound()) continue;
              return fail(text.error());
            }
            if (auto w = writeTunnelConfigFile(target, *text); !w) return w;
            break;
          }
        }
      }
    }
    // The binary moves even when the config needed no change.
    if (auto st = migrateLegacyBinary(r); !st) return st;
    if (!pathExists(target)) continue;
    auto text = readFile(target);
    if (!text) return fail(text.error());
    auto sha = sidecarFileSHA256(target);
    if (!sha) return fail(sha.error());
    // The record is written back only when path, text or digest differ from what is on disk.
    if (r.configPath == target && r.configText == *text && r.configSHA256 == *sha) continue;
    r.configPath = target;
    r.configText = *text;
    r.configSHA256 = *sha;
    if (auto st = store_->put(r); !st) return st;
  }
  return {};
}

// The older layout kept a service's executable in D/app/<service>; it moves
// into the tool cache under the tool's one name unless the cache has one.
Status TunnelManager::migrateLegacyBinary(const TunnelRecord& r) {
  // Nothing to do if the tool cache already has an executable, or if the legacy folder or an
  // executable in it is missing.
  ManagedToolSpec spec = specFromRecord(r);
  if (cachedToolExecutable(dataDir_, spec)) return {};
  std::string legacy = joinPath(joinPath(dataDir_, "app"), safePathComponent(r.name));
  if (!isDir(legacy)) return {};
  auto found = findExecutableInDir(legacy, spec.executableNames);
  if (!found) return {};
  auto installed = installToolExecutableAs(*found, toolCacheDir(dataDir_, spec), tunnelExecutableName(r.name));
  if (!installed) return fail(installed.error());
  log::printf("[tunnel] moved the {} kernel from {} to {}", r.name, *found, *installed);
  return {};
}

// ---- reads ----

std::vector<TunnelStatus> TunnelManager::List() {
  // Gives one status per service, built from the record the store returns for a blank id.
  std::vector<TunnelStatus> out;
  for (auto svc : kServices) out.push_back(statusLocked(std::string(svc), ""));
  return out;
}

Result<TunnelStatus> TunnelManager::Get(std::string_view serviceIn) {
  std::string service = trimSpace(serviceIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  return statusLocked(service, "");
}

// An unknown service yields an empty list. A known service with no records yields one synthetic,
// unconfigured "default" status, so the list is never empty.
std::vector<TunnelStatus> TunnelManager::ListInstances(std::string_view serviceIn) {
  std::string service = trimSpace(serviceIn);
  if (!isService(service)) return {};
  std::vector<TunnelStatus> out;
  for (const auto& r : store_->listByType(service)) out.push_back(statusLocked(service, r.instanceID));
  if (out.empty()) out.push_back(statusLocked(service, "default"));
  return out;
}

Result<TunnelStatus> TunnelManager::GetInstance(std::string_view serviceIn, std::string_view idIn) {
  std::string service = trimSpace(serviceIn), id = trimSpace(idIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  if (auto r = resolveInstance(service, id)) return statusLocked(service, r->instanceID);
  // The synthetic default is offered only while the service has no records at all.
  if (store_->countByType(service) == 0 && (id.empty() || id == "default")) return statusLocked(service, "default");
  return fail(instanceNotFound());
}

// ---- creation and deletion ----

Result<TunnelStatus> TunnelManager::CreateInstance(std::string_view serviceIn, std::string_view nameIn) {
  // The first instance of a service always gets id "default" and, with no name given, "实例1". Later
  // ones get a random ID and the next free name. mu_ keeps concurrent creates from choosing the
  // same ID or name.
  std::string service = trimSpace(serviceIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  std::shared_lock svc(serviceLock(service));
  std::lock_guard lk(mu_);
  std::string name = trimSpace(nameIn), id = "default";
  if (store_->countByType(service) > 0) {
    auto unique = uniqueTunnelInstanceID(service);
    if (!unique) return fail(unique.error());
    id = *unique;
    if (name.empty()) name = nextTunnelInstanceName(service);
  } else if (name.empty()) {
    name = "实例1";
  }
  TunnelRecord r = newTunnelRecord(service, id, name);
  r.logPath = logPath(service, id);
  if (auto st = store_->put(r); !st) return fail(st.error());
  return statusLocked(service, id);
}

// Refuses to remove the last instance. The order matters: processes are stopped under the
// instance's operation lock before the record is deleted, and a file cleanup failure after that is
// only logged, since the record is already gone.
Status TunnelManager::DeleteInstance(const Context&, std::string_view serviceIn, std::string_view idIn) {
  std::string service = trimSpace(serviceIn), id = trimSpace(idIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  std::shared_lock svc(serviceLock(service));
  std::lock_guard lk(mu_);
  auto r = resolveInstance(service, id);
  if (!r) return fail(instanceNotFound());
  if (store_->countByType(service) < 2) return fail(instanceRequired());
  std::string key = tunnelRuntimeKey(service, r->instanceID);
  std::lock_guard op(operationLock(key));
  if (auto st = stopProcesses(key); !st) return st;
  if (auto st = store_->deleteInstanceIfMultiple(service, r->instanceID); !st) return st;
  if (auto st = removeInstanceFiles(*r); !st)
    log::printf("[{}/{}] instance removed, cleanup failed: {}", service, r->instanceID, st.error().message());
  return {};
}

// Collects the config, log, lock, lock-state and child-state files, the recorded log path, the
// three rotated logs and the Cloudflare offset file. Paths are cleaned and deduplicated, so a
// recorded log path equal to the computed one is unlinked once.
Status TunnelManager::removeInstanceFiles(const TunnelRecord& r) {
  std::string key = tunnelRuntimeKey(r.name, r.instanceID);
  std::string log = logPath(r.name, r.instanceID);
  std::vector<std::string> paths = {configPath(r), log, sidecarLockPath(dataDir_, key),
                                    sidecarLockStatePath(dataDir_, key), sidecarChildStatePath(dataDir_, key),
                                    r.logPath};
  if (r.name == "cloudflared") paths.push_back(cloudflareLogOffsetPath(dataDir_, key));
  for (int i = 1; i <= 3; i++) paths.push_back(fmt::format("{}.{}", log, i));
  std::vector<std::string> done;
  for (const auto& p : paths) {
    if (trimSpace(p).empty()) continue;
    std::string clean = cleanPath(trimSpace(p));
    if (std::find(done.begin(), done.end(), clean) != done.end()) continue;
    done.push_back(clean);
    // A missing file is fine; any other unlink error stops the cleanup and leaves the remaining
    // paths in place.
    if (::unlink(clean.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + clean));
  }
  // Only non-default instances lose their folder. rmdir succeeds only on an empty folder, and its
  // result is ignored.
  if (!r.isDefaultInstance()) (void)::rmdir(joinPath(dataDir_, safePathComponent(key)).c_str());
  return {};
}

// ---- configuration ----

Result<TunnelManager::PreparedConfig> TunnelManager::prepareConfigSource(const Context& ctx, const std::string& sourceIn,
                                                                         const TunnelRecord& r) {
  // An http(s) URL is downloaded straight into the instance's config file; any other source is
  // read as a local file and copied there. In both cases the target is read back and hashed.
  std::string target = configPath(r);
  std::string source = trimSpace(sourceIn);
  if (source.empty()) return fail(invalidInput("configuration source is empty"));
  if (isHTTPConfigURL(source)) {
    auto u = parseHTTPConfigURL(source);
    if (!u) return fail(invalidInput(u.error().message()));
    if (auto st = downloadConfigURL(ctx, *u, target, opts_.download); !st)
      return fail(st.error().wrap(fmt::format("download {} config", r.name)));
  } else {
    auto abs = absPath(source);
    if (!abs) return fail(abs.error());
    auto text = readFile(*abs);
    if (!text) return fail(text.error().wrap(fmt::format("read {} config", r.name)));
    if (auto st = writeTunnelConfigFile(target, *text); !st) return fail(st.error());
  }
  auto text = readFile(target);
  if (!text) return fail(text.error());
  auto sha = sidecarFileSHA256(target);
  if (!sha) return fail(sha.error());
  return PreparedConfig{target, *text, *sha};
}

// Merges input over the stored record: a blank input field keeps the stored value. For example,
// with no version in the input or the record, defaultVersion(service) is used. Download mode,
// checksum and binary path are validated only when given.
Result<TunnelRecord> TunnelManager::saveConfigInstanceLocked(const Context& ctx, const std::string& service,
                                                             const std::string& id, const TunnelConfigInput& in) {
  auto found = store_->getInstance(service, id);
  TunnelRecord r = found ? *found : newTunnelRecord(service, id, "");
  bool autoStart = in.autoStart.value_or(r.effectiveAutoStart());
  std::string version = trimSpace(in.version);
  if (version.empty()) version = r.version;
  if (version.empty()) version = defaultVersion(service);
  std::string mode = r.downloadMode.empty() ? "auto" : r.downloadMode;
  if (!trimSpace(in.downloadMode).empty()) {
    auto m = normalizeTunnelDownloadMode(in.downloadMode);
    if (!m) return fail(m.error());
    mode = *m;
  }
  std::string sha = r.sha256;
  if (!trimSpace(in.sha256).empty()) {
    auto s = normalizeTunnelSHA256(in.sha256);
    if (!s) return fail(s.error());
    sha = *s;
  }
  std::string binary = r.binaryPath;
  if (!trimSpace(in.binaryPath).empty()) {
    auto b = normalizeTunnelBinaryPath(in.binaryPath);
    if (!b) return fail(b.error());
    binary = *b;
  }
  // A blank given value falls back to the stored one; a non-blank one is trimmed.
  auto pick = [](const std::string& given, const std::string& stored) {
    std::string g = trimSpace(given);
    return g.empty() ? stored : g;
  };
  // cloudflared settings are normalised and rendered to config.json. The writer returns the
  // digest, and the free-text source fields are cleared.
  if (service == "cloudflared") {
    auto cfg = normalizeCloudflareConfigValue(
        pick(in.cloudflareMode, r.cloudflareMode), pick(in.cloudflareAuthMode, r.cloudflareAuthMode),
        pick(in.cloudflareToken, r.cloudflareToken), pick(in.cloudflareTunnelID, r.cloudflareTunnelID),
        pick(in.cloudflareCredentialsPath, r.cloudflareCredentials), pick(in.cloudflareURL, r.cloudflareURL));
    if (!cfg) return fail(cfg.error());
    std::string path = configPath(r);
    auto digest = writeCloudflareConfig(path, *cfg);
    if (!digest) return fail(digest.error());
    r.source = "cloudflare";
    r.sourceInput.clear();
    r.configText.clear();
    r.configPath = path;
    r.configSHA256 = *digest;
    r.cloudflareMode = cfg->mode;
    r.cloudflareAuthMode = cfg->authMode;
    r.cloudflareToken = cfg->token;
    r.cloudflareTunnelID = cfg->tunnelID;
    r.cloudflareCredentials = cfg->credentialsPath;
    r.cloudflareURL = cfg->url;
  } else {
    std::string sourceInput = trimSpace(in.sourceInput);
    std::string path, text, digest, source;
    // Precedence: a source input (URL or local path), then pasted config text, then the already
    // stored config path; with none of these the save fails.
    if (!sourceInput.empty()) {
      auto p = prepareConfigSource(ctx, sourceInput, r);
      if (!p) return fail(p.error());
      path = p->path;
      text = p->text;
      digest = p->sha;
      source = isHTTPConfigURL(sourceInput) ? "url" : "local";
    } else if (!trimSpace(in.configText).empty()) {
      path = configPath(r);
      text = in.configText;
      if (auto st = writeTunnelConfigFile(path, text); !st) return fail(st.error());
      auto d = sidecarFileSHA256(path);
      if (!d) return fail(d.error());
      digest = *d;
      source = "manual";
    } else if (!trimSpace(r.configPath).empty()) {
      path = r.configPath;
      text = r.configText;
      digest = r.configSHA256;
      source = r.source.empty() ? "manual" : r.source;
    } else {
      return fail(invalidInput("configuration content is empty"));
    }
    // An empty text or digest is filled from the file at the chosen path, so the record always
    // carries both.
    if (path.empty()) path = configPath(r);
    if (trimSpace(text).empty()) {
      auto t = readFile(path);
      if (!t) return fail(t.error());
      text = *t;
    }
    if (digest.empty()) {
      auto d = sidecarFileSHA256(path);
      if (!d) return fail(d.error());
      digest = *d;
    }
    r.source = source;
    r.sourceInput = sourceInput;
    r.configText = text;
    r.configPath = path;
    r.configSHA256 = digest;
    // A non-Cloudflare record keeps no Cloudflare fields.
    r.cloudflareMode = r.cloudflareAuthMode = r.cloudflareToken = r.cloudflareTunnelID = r.cloudflareCredentials =
        r.cloudflareURL = "";
  }
  r.configured = true;
  r.autoStart = autoStart;
  r.version = version;
  r.binaryPath = binary;
  r.downloadMode = mode;
  r.sha256 = sha;
  r.logPath = logPath(service, r.instanceID);
  // Anything other than "running" becomes "stopped". Saving never changes whether the instance
  // should run; only apply does.
  r.desiredState = r.desiredState == "running" ? "running" : "stopped";
  r.lastError.clear();
  r.updatedAt = Stamp::now();
  if (auto st = store_->put(r); !st) return fail(st.error());
  // Returns the stored copy when it can be read back, otherwise the record as written.
  return store_->getInstance(service, r.instanceID).value_or(r);
}

// A blank id means "default". Only the default instance may be created by saving; any other
// missing id is an error.
std::pair<TunnelStatus, Status> TunnelManager::SaveInstanceConfig(const Context& ctx, std::string_view serviceIn,
                                                                  std::string_view idIn, const TunnelConfigInput& in) {
  std::string service = trimSpace(serviceIn), id = trimSpace(idIn);
  if (!isService(service)) return {{}, fail(unsupportedTunnel(service))};
  std::shared_lock svc(serviceLock(service));
  if (id.empty()) id = "default";
  auto found = store_->getInstance(service, id);
  if (!found && id != "default") return {{}, fail(instanceNotFound())};
  TunnelRecord r = found ? *found : newTunnelRecord(service, "default", "");
  std::lock_guard op(operationLock(tunnelRuntimeKey(service, r.instanceID)));
  // The status before saving decides between restart and start. It is also returned when the save
  // fails.
  TunnelStatus before = statusLocked(service, r.instanceID);
  auto stored = saveConfigInstanceLocked(ctx, service, r.instanceID, in);
  if (!stored) return {before, fail(stored.error())};
  if (!in.apply) return {statusLocked(service, r.instanceID), {}};
  if (stored->desiredState != "running") {
    stored->desiredState = "running";
    stored->updatedAt = Stamp::now();
    if (auto st = store_->put(*stored); !st) return {statusLocked(service, r.instanceID), st};
  }
  // An active instance (guard or child running) is restarted so it picks up the new config; an
  // idle one is just started.
  if (before.active) return restartLocked(ctx, service, stored->instanceID);
  return startLocked(ctx, service, stored->instanceID);
}

// ---- start, stop, restart ----

std::pair<TunnelStatus, Status> TunnelManager::runInstanceOperation(const Context& ctx, std::string_view s,
                                                                    std::string_view i, Operation op) {
  // Resolves the instance, then runs the given member under the service's shared lock and the
  // instance's operation lock. A missing default reports notConfigured with a status; any other
  // missing id reports instanceNotFound.
  std::string service = trimSpace(s), id = trimSpace(i);
  if (!isService(service)) return {{}, fail(unsupportedTunnel(service))};
  std::shared_lock svc(serviceLock(service));
  auto r = resolveInstance(service, id);
  if (!r) {
    if (!id.empty() && id != "default") return {{}, fail(instanceNotFound())};
    return {statusLocked(service, ""), fail(notConfigured())};
  }
  std::lock_guard lk(operationLock(tunnelRuntimeKey(service, r->instanceID)));
  return (this->*op)(ctx, service, r->instanceID);
}

std::pair<TunnelStatus, Status> TunnelManager::StartInstance(const Context& ctx, std::string_view s, std::string_view i) {
  return runInstanceOperation(ctx, s, i, &TunnelManager::startLocked);
}

std::pair<TunnelStatus, Status> TunnelManager::StopInstance(const Context& ctx, std::string_view s, std::string_view i) {
  return runInstanceOperation(ctx, s, i, &TunnelManager::stopLocked);
}

std::pair<TunnelStatus, Status> TunnelManager::RestartInstance(const Context& ctx, std::string_view s,
                                                               std::string_view i) {
  return runInstanceOperation(ctx, s, i, &TunnelManager::restartLocked);
}

// Marks the instance configured but stopped and stores the trimmed message, or "unknown error"
// when it is blank. The caller gets the original error unless the store write fails, in which case
// it gets that failure.
std::pair<TunnelStatus, Status> TunnelManager::setTunnelError(const std::string& service, const std::string& id,
                                                              const Error& e) {
  auto found = store_->getInstance(service, id);
  TunnelRecord r = found ? *found : newTunnelRecord(service, id, "");
  r.configured = true;
  r.desiredState = "stopped";
  r.logPath = logPath(service, r.instanceID);
  r.lastError = trimSpace(e.message());
  if (r.lastError.empty()) r.lastError = "unknown error";
  r.updatedAt = Stamp::now();
  auto st = store_->put(r);
  auto status = statusLocked(service, r.instanceID);
  if (!st) return {status, st};
  return {status, fail(e)};
}

// The record is saved as running before the tool is prepared. Every later failure goes through
// recordFailure, which stores the error and flips the desired state back to stopped.
std::pair<TunnelStatus, Status> TunnelManager::startLocked(const Context& ctx, const std::string& service,
                                                           const std::string& id) {
  auto found = resolveInstance(service, id);
  if (!found) {
    if (!trimSpace(id).empty()) return {{}, fail(instanceNotFound())};
    return {statusLocked(service, ""), fail(notConfigured())};
  }
  TunnelRecord r = *found;
  if (!r.configured) return {statusLocked(service, r.instanceID), fail(notConfigured())};
  auto recordFailure = [&](const Error& e) { return setTunnelError(service, r.instanceID, e); };
  if (trimSpace(r.configPath).empty()) r.configPath = configPath(r);
  // The cloudflared config is regenerated from the record's fields on each start. Other services
  // rewrite the file from stored text when there is some; otherwise the existing file must already
  // be there.
  if (service == "cloudflared") {
    auto cfg = normalizeCloudflareConfigValue(r.cloudflareMode, r.cloudflareAuthMode, r.cloudflareToken,
                                              r.cloudflareTunnelID, r.cloudflareCredentials, r.cloudflareURL);
    if (!cfg) return recordFailure(cfg.error());
    r.configPath = configPath(r);
    if (auto d = writeCloudflareConfig(r.configPath, *cfg); !d) return recordFailure(d.error());
    r.configText.clear();
    r.cloudflareMode = cfg->mode;
    r.cloudflareAuthMode = cfg->authMode;
    r.cloudflareToken = cfg->token;
    r.cloudflareTunnelID = cfg->tunnelID;
    r.cloudflareCredentials = cfg->credentialsPath;
    r.cloudflareURL = cfg->url;
  } else if (!trimSpace(r.configText).empty()) {
    if (auto st = writeTunnelConfigFile(r.configPath, r.configText); !st) return recordFailure(st.error());
  }
  // The config file must exist, and its digest is recomputed, so the launched spec carries the
  // digest of the bytes actually used.
  struct stat st{};
  if (::stat(r.configPath.c_str(), &st) != 0)
    return recordFailure(sysError("stat " + r.configPath).wrap("configuration file unavailable"));
  auto sha = sidecarFileSHA256(r.configPath);
  if (!sha) return recordFailure(sha.error());
  r.configSHA256 = *sha;
  if (r.version.empty()) r.version = defaultVersion(service);
  auto mode = normalizeTunnelDownloadMode(r.downloadMode);
  if (!mode) return recordFailure(mode.error());
  r.downloadMode = *mode;
  r.logPath = logPath(service, r.instanceID);
  r.desiredState = "running";
  r.lastError.clear();
  r.updatedAt = Stamp::now();
  if (auto put = store_->put(r); !put) return {statusLocked(service, r.instanceID), put};

  // Preparation can download and verify the executable, and it runs with the operation lock held.
  // The prepared spec's runtime key is replaced with this instance's key.
  auto prepared = opts_.prepare(ctx, dataDir_, specFromRecord(r), opts_.download);
  if (!prepared) return recordFailure(prepared.error());
  auto [spec, exe] = std::move(*prepared);
  std::string key = tunnelRuntimeKey(service, r.instanceID);
  spec.runtimeKey = key;
  // The record is read again after preparation; if it is gone or no longer configured, no guard is
  // launched.
  auto again = store_->getInstance(service, r.instanceID);
  if (!again) return {statusLocked(service, r.instanceID), fail(instanceNotFound())};
  if (!again->configured) return {statusLocked(service, r.instanceID), fail(notConfigured())};
  std::optional<int64_t> offset;
  // The old Cloudflare log offset is saved before the new start mark, so it can be put back if no
  // new guard is started.
  if (service == "cloudflared") {
    offset = readCloudflareLogOffset(dataDir_, key);
    if (auto m = markCloudflareLogStart(dataDir_, key); !m) return recordFailure(m.error());
  }
  Status launched = launchSidecarGuard(dataDir_, exe, spec, opts_.launch);
  if (launched) return {statusLocked(service, r.instanceID), {}};
  // kErrAlreadyRunning means a guard for the same run was kept. That counts as success, and the
  // Cloudflare offset is restored because no new run began; a restore failure is only logged.
  if (launched.error().is(kErrAlreadyRunning)) {
    if (service == "cloudflared")
      if (auto rs = restoreCloudflareLogOffset(dataDir_, offset, key); !rs)
        log::printf("[cloudflared/{}] restore log offset after duplicate start: {}", r.instanceID,
                    rs.error().message());
    return {statusLocked(service, r.instanceID), {}};
  }
  return recordFailure(launched.error());
}

// Processes must be fully stopped before the record is marked stopped. A failed stop is stored as
// the instance's error.
std::pair<TunnelStatus, Status> TunnelManager::stopLocked(const Context&, const std::string& service,
                                                          const std::string& id) {
  auto found = resolveInstance(service, id);
  if (!found) {
    if (!trimSpace(id).empty()) return {{}, fail(instanceNotFound())};
    return {statusLocked(service, ""), fail(notConfigured())};
  }
  TunnelRecord r = *found;
  if (!r.configured) return {statusLocked(service, r.instanceID), fail(notConfigured())};
  if (auto st = stopProcesses(tunnelRuntimeKey(service, r.instanceID)); !st)
    return setTunnelError(service, r.instanceID, st.error());
  r.desiredState = "stopped";
  r.lastError.clear();
  r.updatedAt = Stamp::now();
  auto put = store_->put(r);
  return {statusLocked(service, r.instanceID), put};
}

// Stops first; if stopping fails, it returns without attempting a start.
std::pair<TunnelStatus, Status> TunnelManager::restartLocked(const Context& ctx, const std::string& service,
                                                             const std::string& id) {
  auto [status, st] = stopLocked(ctx, service, id);
  if (!st) return {statusLocked(service, id), st};
  return startLocked(ctx, service, id);
}

// Probes the guard lock by taking it: kErrAlreadyRunning means another process holds it, and
// success means it was free and is released at once. Other errors are passed on.
Result<bool> TunnelManager::sidecarGuardLockHeld(const std::string& key) {
  auto fd = acquireSidecarLock(sidecarLockPath(dataDir_, key));
  if (!fd) {
    if (fd.error().is(kErrAlreadyRunning)) return true;
    return fail(fd.error());
  }
  releaseSidecarLock(*fd);
  return false;
}

// A guard whose recorded process still matches is stopped; a stale lock-state file is just
// removed. The guard lock must then be free, otherwise the stop fails.
Status TunnelManager::stopProcesses(const std::string& key) {
  const auto& timing = opts_.launch.timing;
  std::string lockState = sidecarLockStatePath(dataDir_, key);
  std::string childPath = sidecarChildStatePath(dataDir_, key);
  auto ls = readSidecarLockState(lockState);
  bool guardAlive = ls && sidecarGuardProcessMatches(*ls);
  if (guardAlive) {
    if (auto st = stopSidecarGuardProcess(*ls, timing); !st) return st;
  } else if (ls) {
    (void)::unlink(lockState.c_str());
  }
  auto held = sidecarGuardLockHeld(key);
  if (!held) return fail(held.error());
  if (*held) return fail("sidecar guard is still holding the lock");
  // Uses the same rule as childAlive: a recorded start token selects the strict matcher.
  auto matcherFor = [](const SidecarChildState& cs) -> ChildMatcher {
    if (!trimSpace(cs.processStartToken).empty()) return sidecarChildMatches;
    return sidecarChildProcessMatches;
  };
  // Each pass reads the child state. A dead child has its state removed and ends the loop; a live
  // one is stopped and the state is read again. With no child state, polling until the stopLoop
  // deadline happens only if a guard had been running; otherwise the loop ends at once.
  auto deadline = std::chrono::steady_clock::now() + timing.real(timing.stopLoop);
  for (;;) {
    auto cs = readSidecarChildState(childPath);
    if (cs) {
      if (!childAlive(*cs)) {
        (void)::unlink(childPath.c_str());
        break;
      }
      if (auto st = stopSidecarChildProcess(Context::background(), matcherFor(*cs), *cs, timing); !st) return st;
      continue;
    }
    if (!guardAlive || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(timing.real(timing.stopPoll));
  }
  // Final checks: the lock must still be free and no recorded child may be alive before the
  // lock-state file is removed.
  held = sidecarGuardLockHeld(key);
  if (!held) return fail(held.error());
  if (*held) return fail("sidecar guard is still holding the lock");
  if (auto cs = readSidecarChildState(childPath)) {
    if (childAlive(*cs)) return fail(fmt::format("child process pid {} is still running", cs->pid));
    (void)::unlink(childPath.c_str());
  }
  (void)::unlink(lockState.c_str());
  return {};
}

// ---- status ----

TunnelStatus TunnelManager::statusLocked(const std::string& service, const std::string& id) {
  auto found = resolveInstance(service, id);
  TunnelRecord r = found ? *found : newTunnelRecord(service, id, "");
  TunnelStatus s;
  s.name = service;
  s.instanceID = r.instanceID;
  s.instanceName = r.instanceName;
  s.enable = r.enable.value_or(true);
  s.logPath = logPath(service, r.instanceID);
  s.configured = found ? r.configured : false;
  s.desiredState = found ? r.desiredState : "stopped";
  s.autoStart = r.effectiveAutoStart();
  s.source = r.source;
  s.sourceInput = r.sourceInput;
  s.configText = r.configText;
  s.configPath = trimSpace(r.configPath).empty() ? configPath(r) : r.configPath;
  s.configSHA256 = r.configSHA256;
  s.cloudflareMode = r.cloudflareMode;
  s.cloudflareAuthMode = r.cloudflareAuthMode;
  s.cloudflareTokenConfigured = !trimSpace(r.cloudflareToken).empty();
  s.cloudflareTunnelID = r.cloudflareTunnelID;
  s.cloudflareCredentialsPath = r.cloudflareCredentials;
  s.cloudflareURL = r.cloudflareURL;
  s.version = r.version;
  s.binaryPath = r.binaryPath;
  s.downloadMode = r.downloadMode;
  s.sha256 = r.sha256;
  s.lastError = r.lastError;
  s.updatedAt = found ? r.updatedAt : Stamp{};
  std::string key = tunnelRuntimeKey(service, r.instanceID);
  auto ls = readSidecarLockState(sidecarLockStatePath(dataDir_, key));
  // Liveness comes from the state files matched against running processes, not from the stored
  // desired state.
  if (ls && sidecarGuardProcessMatches(*ls)) {
    s.guardRunning = true;
    s.guardPID = ls->pid;
  }
  auto cs = readSidecarChildState(sidecarChildStatePath(dataDir_, key));
  if (cs && childAlive(*cs)) {
    s.childRunning = s.running = true;
    s.childPID = cs->pid;
    if (s.binaryPath.empty()) s.binaryPath = cs->binaryPath;
  }
  s.active = s.guardRunning || s.childRunning;
  // needsApply only concerns stored records: it is set when something is active but neither
  // runtime state matches the record's name, digest, version and binary.
  s.needsApply = found && s.active && !tunnelRuntimeMatchesRecord(cs, ls, r);
  // With a config, a wanted stop reads "stopping" until nothing is active. A live child reads
  // "running". Nothing active with a stored error reads "error". Anything else, such as a guard
  // with no child yet, reads "starting". Without a config, any live process reads "error".
  if (s.configured) {
    if (s.desiredState == "stopped")
      s.state = s.active ? "stopping" : "stopped";
    else if (s.childRunning)
      s.state = "running";
    else if (!s.active && !trimSpace(s.lastError).empty())
      s.state = "error";
    else
      s.state = "starting";
  } else {
    s.state = s.active ? "error" : "unconfigured";
  }
  // The public URL is looked up only for a running cloudflared child.
  if (s.state == "running" && service == "cloudflared") s.cloudflareActiveURL = cloudflareActivePublicURL(dataDir_, r);
  return s;
}

// ---- logs ----

Result<std::string> TunnelManager::InstanceLogs(std::string_view serviceIn, std::string_view idIn, int64_t maxBytes) {
  std::string service = trimSpace(serviceIn), id = trimSpace(idIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  auto r = resolveInstance(service, id);
  if (!r) {
    if (!id.empty() && id != "default") return fail(instanceNotFound());
    r = newTunnelRecord(service, "default", "");
  }
  int64_t limit = maxBytes >= 1 && maxBytes <= kMaxLogRead ? maxBytes : kMaxLogRead;
  return tailFileFromOffset(logPath(service, r->instanceID), 0, limit);
}

// Truncates guard.log and its three rotated copies. Missing files are skipped, and the first real
// failure stops the rest.
Status TunnelManager::ClearInstanceLogs(std::string_view serviceIn, std::string_view idIn) {
  std::string service = trimSpace(serviceIn), id = trimSpace(idIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  auto r = resolveInstance(service, id);
  if (!r) {
    if (!id.empty() && id != "default") return fail(instanceNotFound());
    r = newTunnelRecord(service, "default", "");
  }
  std::string path = logPath(service, r->instanceID);
  if (auto st = truncateLogFile(path); !st) return st;
  for (int i = 1; i <= 3; i++)
    if (auto st = truncateLogFile(fmt::format("{}.{}", path, i)); !st) return st;
  return {};
}

}  // namespace vorna::tunnels
