/*
 * Keeps the record of every installed application in memory, loaded from the state.json file in
 * each folder under <root>/apps, and derives every per-application path from the root and the
 * folder name. NewManager creates the apps folder and loads the records once. After that, List,
 * Get and TryProxyView read the map under a shared `mu_`, while updateState and setState write the
 * file before they change the map. lockApp hands out one mutex per ID for callers that change an
 * application. Runtime handles live in `runs_`; dropRuntime removes one and then calls the hooks
 * registered through onRunEnded, with every lock released.
 */
#include "vra/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "vra/runtime.h"

namespace vorna::vra {

// state.json is a small record; a larger file is damaged, not read whole.
inline constexpr size_t kMaxStateFileBytes = 1 << 20;

// `apps_` is built from `root_`, which already holds the moved string, because `root_` is declared
// before `apps_` and members are initialised in declaration order.
Manager::Manager(std::string root, std::shared_ptr<DockerRunner> docker, ManagerOptions opts)
    : root_(std::move(root)), apps_(joinPath(root_, "apps")), docker_(std::move(docker)), opts_(std::move(opts)) {}

std::string Manager::AppRoot(const std::string& id) const { return joinPath(apps_, id); }
// Gives <root>/apps/<id>/versions/<version>, for example apps/my-app/versions/1.0.0.
std::string Manager::VersionDir(const std::string& id, const std::string& version) const {
  return joinPath(joinPath(AppRoot(id), "versions"), version);
}
std::string Manager::DataDir(const std::string& id) const { return joinPath(AppRoot(id), "data"); }
std::string Manager::RunDir(const std::string& id) const { return joinPath(AppRoot(id), "run"); }
std::string Manager::VarDir(const std::string& id) const { return joinPath(AppRoot(id), "var"); }
std::string Manager::LogDir(const std::string& id) const { return joinPath(AppRoot(id), "logs"); }
std::string Manager::SocketPath(const std::string& id) const { return joinPath(RunDir(id), "app.sock"); }
std::string Manager::statePath(const std::string& id) const { return joinPath(AppRoot(id), "state.json"); }


// The constructor is private, so the shared_ptr is built with `new`, since make_shared could not
// reach it. A root of only blanks fails, and the trimmed root is made absolute so that every
// derived path is absolute.
Result<std::shared_ptr<Manager>> Manager::NewManager(const std::string& rootIn, std::shared_ptr<DockerRunner> docker,
                                                     ManagerOptions opts) {
  std::string trimmed = trimSpace(rootIn);
  if (trimmed.empty()) return fail("VRA data directory is required");
  auto abs = absPath(trimmed);
  if (!abs) return fail(abs.error());
  std::shared_ptr<Manager> m(new Manager(*abs, std::move(docker), std::move(opts)));
  m->launcher_ = std::make_unique<ProcessLauncher>();
  // This fails when the root is an existing regular file, and the error then starts with "create
  // VRA apps directory: ".
  if (auto st = mkdirAll(m->apps_, 0755); !st) return fail(st.error().wrap("create VRA apps directory"));
  if (auto st = m->loadStates(); !st) return fail(st.error());
  return m;
}

// Parses and checks every record before taking `mu_`, so readers never see a half-loaded map. A
// folder whose record is damaged is logged and left out and does not fail the load.
Status Manager::loadStates() {
  DIR* d = ::opendir(apps_.c_str());
  if (!d) return fail(sysError("open " + apps_).wrap("read VRA apps directory"));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Skips "." and "..", hidden staging folders such as ".install-x-1", and any name ValidAppID
    // rejects.
    if (name.empty() || name[0] == '.' || !ValidAppID(name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting makes the folders get read, and their skips get logged, in a stable byte order.
  std::sort(names.begin(), names.end());
  std::map<std::string, State> loaded;
  for (const auto& name : names) {
    if (!isDir(joinPath(apps_, name))) continue;
    auto text = readAtMost(statePath(name), kMaxStateFileBytes);
    if (!text) {
      // A missing state.json is skipped without a log line, as for a folder that holds only data.
      if (text.error().notFound()) continue;
      log::printf("skip unreadable VRA state {}: {}", name, text.error().message());
      continue;
    }
    // A text beyond kMaxStateFileBytes is treated as damaged and is never parsed.
    if (text->size() > kMaxStateFileBytes) {
      log::printf("skip unreadable VRA state {}: state.json is larger than {} bytes", name, kMaxStateFileBytes);
      continue;
    }
    auto j = parseJSON(*text);
    if (!j) {
      log::printf("skip invalid VRA state {}: {}", name, j.error().message());
      continue;
    }
    auto s = decodeState(*j);
    if (!s) {
      log::printf("skip invalid VRA state {}: {}", name, s.error().message());
      continue;
    }
    if (auto st = validateState(*s); !st) {
      log::printf("skip invalid VRA state {}: {}", name, st.error().message());
      continue;
    }
    // Every path of the application is derived from its folder name; a record
    // that claims another ID would make the manager act on another folder.
    if (s->ID != name) {
      log::printf("skip invalid VRA state {}: state id {} does not match its folder", name, quote(s->ID));
      continue;
    }
    // No runtime survives a reload, so any status but stopped, failed or waiting-for-config (a
    // saved "running", for example) becomes stopped, and the PID is cleared.
    if (s->Status != kStatusStopped && s->Status != kStatusFailed && s->Status != kStatusWaitingConfig)
      s->Status = kStatusStopped;
    s->PID = 0;
    loaded[s->ID] = std::move(*s);
  }
  // The whole map is replaced in one step, which drops any record that is no longer on disk.
  std::unique_lock lk(mu_);
  states_ = std::move(loaded);
  return {};
}

// Copies the records under the shared lock and sorts them after releasing it. The order is by name
// without case, then by ID. For example, "beta"/id-b, "Alpha"/id-z and "alpha"/id-a sort as id-a,
// id-z, id-b.
std::vector<State> Manager::List() const {
  std::vector<State> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(states_.size());
    for (const auto& [id, s] : states_) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const State& a, const State& b) {
    std::string la = toLower(a.Name), lb = toLower(b.Name);
    if (la != lb) return la < lb;
    return a.ID < b.ID;
  });
  return out;
}

// An ID that ValidAppID rejects gives the same not-installed error as an ID that is valid but
// unknown.
Result<State> Manager::Get(const std::string& idIn) const {
  std::string id = trimSpace(idIn);
  if (!ValidAppID(id)) return fail(ErrNotInstalled());
  std::shared_lock lk(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return fail(ErrNotInstalled());
  return it->second;
}

// Returns nullopt only when the shared lock cannot be taken at once. An invalid or unknown ID
// gives a view with every flag false.
std::optional<Manager::ProxyView> Manager::TryProxyView(const std::string& id) const {
  ProxyView v;
  if (!ValidAppID(id)) return v;
  std::shared_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  auto it = states_.find(id);
  if (it == states_.end()) return v;
  v.installed = true;
  v.socket = it->second.Listen == "socket";
  v.running = it->second.Status == kStatusRunning;
  return v;
}

// The slot is created on first use, and the shared_ptr is copied out so that the wait for the
// application's mutex happens after `locksMu_` is released. Otherwise, a wait on one application
// would block every other application's lookup.
std::unique_lock<std::mutex> Manager::lockApp(const std::string& id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(locksMu_);
    auto& slot = appLocks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Locks are never removed, so the mutex outlives every holder.
  return std::unique_lock<std::mutex>(*m);
}

Status Manager::ensureOpen() const {
  std::shared_lock lk(mu_);
  if (closed_) return fail(ErrManagerClosed());
  return {};
}

// Holds `mu_` exclusively across the callback and the file write, so `change` must not take `mu_`
// itself. The callback edits a copy, so a failed write leaves the record in memory as it was.
Result<State> Manager::updateState(const std::string& id, const std::function<void(State&)>& change) {
  std::unique_lock lk(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return fail(ErrNotInstalled());
  State next = it->second;
  change(next);
  // The time comes from `opts_.now`, so a test clock fixes the updatedAt that gets written.
  next.UpdatedAt = stateTime(opts_.now());
  if (auto st = writeJSONAtomic(statePath(id), stateJSON(next), 0600); !st) return fail(st.error());
  it->second = next;
  return next;
}

// Unlike updateState, this writes the file without holding `mu_` and adds the record when the ID
// is new. UpdatedAt is also stamped on the caller's object.
Status Manager::setState(State& s) {
  s.UpdatedAt = stateTime(opts_.now());
  if (auto st = writeJSONAtomic(statePath(s.ID), stateJSON(s), 0600); !st) return st;
  std::unique_lock lk(mu_);
  states_[s.ID] = s;
  return {};
}

// When the write fails, the pair holds an empty State and the write error instead of `cause`, and
// the record in memory keeps its old status.
std::pair<State, Error> Manager::failState(const std::string& id, const Error& cause) {
  auto r = updateState(id, [&](State& s) {
    s.Status = kStatusFailed;
    s.PID = 0;
    s.LastError = cause.message();
  });
  if (!r) return {State{}, r.error()};
  return {*r, cause};
}

// Both the install form and the config form are read relative to the version folder. If either one
// fails, the error is returned, and a manifest without a wizard gives an empty optional.
Result<std::optional<WizardForm>> Manager::wizardFormsFor(const std::string& versionDir, const Manifest& m) const {
  if (!m.wizard) return std::optional<WizardForm>();
  auto install = ReadWizardForm(versionDir, m.wizard->install);
  if (!install) return fail(install.error());
  auto config = ReadWizardForm(versionDir, m.wizard->config);
  if (!config) return fail(config.error());
  return WizardFormForView(*install, *config);
}

namespace {

// "docker" picks the docker binding, and any other runtime picks the native one. The result is
// null when there is no wizard, no bindings or no spec for that side.
const WizardEnvironmentSpec* boundEnvironment(const std::string& runtime, const Manifest& m) {
  if (!m.wizard || !m.wizard->bindings) return nullptr;
  const auto& b = *m.wizard->bindings;
  const auto& spec = runtime == "docker" ? b.docker : b.native;
  return spec ? &*spec : nullptr;
}

}  // namespace

std::vector<std::string> bindingEnvironmentKeys(const std::string& runtime, const Manifest& m) {
  std::vector<std::string> out;
  if (const auto* env = boundEnvironment(runtime, m))
    for (const auto& [name, ref] : env->env) out.push_back(name);
  return out;  // std::map keeps byte order
}

// For each name in environmentNames, looks up its reference in the manifest, turns it into a field
// name with wizardFieldName, and reads "field.<name>". For example, a name whose reference
// resolves to port, with fieldVariables {"field.port": "8080"}, gets "8080". A name that fails any
// of these lookups is left out instead of being set empty.
std::map<std::string, std::string> RuntimeBindings::environmentValues(const std::string& runtime,
                                                                      const Manifest& m) const {
  std::map<std::string, std::string> out;
  const auto* env = boundEnvironment(runtime, m);
  if (!env) return out;
  for (const auto& name : environmentNames) {
    auto ref = env->env.find(name);
    if (ref == env->env.end()) continue;
    auto [field, ok] = wizardFieldName(ref->second);
    if (!ok) continue;
    auto v = fieldVariables.find("field." + field);
    if (v != fieldVariables.end()) out[name] = v->second;
  }
  return out;
}

bool Manager::hasRuntime(const std::string& id) const {
  std::shared_lock lk(mu_);
  return runs_.count(id) > 0;
}

std::shared_ptr<RuntimeHandle> Manager::runtimeFor(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

// Removes the entry only while it is still this same handle, so a watcher of an older run cannot
// drop a newer run under the same ID, and a second drop of the handle calls no hooks.
void Manager::dropRuntime(const std::string& id, const std::shared_ptr<RuntimeHandle>& h) {
  {
    std::unique_lock lk(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end() || it->second != h) return;
    runs_.erase(it);
  }
  // The hooks are copied and then called with every lock released, so a hook may register another
  // hook or read the manager without deadlocking.
  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard lk(runEndedMu_);
    hooks = runEnded_;
  }
  for (const auto& fn : hooks) fn(id);
}

void Manager::onRunEnded(std::function<void(const std::string& id)> fn) {
  std::lock_guard lk(runEndedMu_);
  runEnded_.push_back(std::move(fn));
}

}  // namespace vorna::vra
