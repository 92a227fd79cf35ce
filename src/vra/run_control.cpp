// Start, stop, restart and shutdown of applications, and the supervision of
// a running runtime: readiness, exit watch, bounded stop, log tail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "vra/app_config.h"
#include "vra/manager.h"
#include "vra/package.h"
#include "vra/runtime.h"

namespace vorna::vra {

namespace {

// At most this many bytes from the end of application.log are attached to exit errors.
inline constexpr int64_t kLogTailBytes = 32768;

// One result handed from a background task to a waiter that may give up.
template <class T>
struct Handoff {
  // A waiter loops until value is set or its own context ends; wake lets a cancel callback
  // interrupt that wait without supplying a value.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void put(T v) {
    std::lock_guard lk(mu);
    value = std::move(v);
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

}  // namespace

Manager::~Manager() {
  // Close is bounded by stopGrace + killWait, the longest stopRuntime waits after its stop
  // request, plus one second; the task stop gets one more second so tasks still finishing after
  // Close can end.
  Close(Context::background().withTimeout(opts_.stopGrace + opts_.killWait + std::chrono::seconds(1)));
  (void)tasks_.stop(Context::background().withTimeout(opts_.stopGrace + opts_.killWait + std::chrono::seconds(2)));
}

// ---- public entry points ----

Result<State> Manager::Start(const Context& ctx, const std::string& idIn) {
  // The id is trimmed before the lock is taken, so padded and plain forms of an id use the same
  // lock.
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  return startLocked(ctx, id, false);
}

Result<State> Manager::StartOnDemand(const Context& ctx, const std::string& idIn) {
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  // Differs from Start only in the flag: refused after a manual stop, and Enabled is left
  // unchanged.
  return startLocked(ctx, id, true);
}

Result<State> Manager::Stop(const Context& ctx, const std::string& idIn, bool stoppedByUser) {
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  return stopLocked(ctx, id, stoppedByUser, false);
}

Result<State> Manager::Restart(const Context& ctx, const std::string& idIn) {
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  return restartLocked(ctx, id);
}

void Manager::StartEnabled(const Context& ctx) {
  for (const auto& s : List()) {
    if (!s.Enabled) continue;
    // A failure is logged, and the loop goes on to the remaining enabled applications.
    if (auto r = Start(ctx, s.ID); !r) log::printf("VRA application {} failed to start: {}", s.ID, r.error().message());
  }
}

void Manager::Close(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::unique_lock lk(mu_);
    // closed_ is set once; a second Close returns at once without waiting for the first one's
    // stops.
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, h] : runs_) ids.push_back(id);
  }
  auto left = std::make_shared<Handoff<int>>();
  // Counts the stops still outstanding, starting at the number of runtimes registered when Close
  // began.
  left->value = int(ids.size());
  for (const auto& id : ids) {
    bool started = tasks_.run("vra close " + id, [this, id, left](const Context&) {
      if (auto h = runtimeFor(id))
        if (auto st = stopRuntime(id, h, false, false); !st)
          log::printf("stop VRA application {}: {}", id, st.error().message());
      std::lock_guard lk(left->mu);
      --*left->value;
      left->cv.notify_all();
    });
    // When the task cannot be started, that runtime is not stopped here, but it still leaves the
    // count so the wait can finish.
    if (!started) {
      std::lock_guard lk(left->mu);
      --*left->value;
    }
  }
  // Cancelling ctx wakes the wait below immediately instead of at the next slice.
  auto cb = ctx.onCancel([left] { left->wake(); });
  std::unique_lock lk(left->mu);
  for (;;) {
    if (*left->value == 0 || ctx.done()) break;
    auto remaining = ctx.remaining();
    // Waits in slices of at most one second, and one second when ctx has no deadline, so the loop
    // rechecks the count and ctx.done() regularly.
    auto slice = remaining ? std::min<Context::Clock::duration>(*remaining, std::chrono::seconds(1))
                           : Context::Clock::duration(std::chrono::seconds(1));
    left->cv.wait_for(lk, slice);
  }
  lk.unlock();
  ctx.removeOnCancel(cb);
}

Result<std::string> Manager::IconPath(const std::string& id) const {
  auto s = Get(id);
  if (!s) return fail(s.error());
  std::string dir = VersionDir(s->ID, s->Version);
  auto m = LoadManifest(joinPath(dir, "manifest.json"));
  if (!m) return fail(m.error());
  // An empty icon field reports a not-found error for a path named "icon" in the version folder.
  if (trimSpace(m->icon).empty()) return fail(sysError("stat " + joinPath(dir, "icon"), ENOENT));
  std::string path = joinPath(dir, m->icon);
  struct stat st {};
  // lstat does not follow a symlink; a link, like any non-regular file, is then reported as not
  // found.
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(sysError("stat " + path, ENOENT));
  return path;
}

Result<std::string> Manager::SocketTarget(const std::string& id) const {
  auto s = Get(id);
  if (!s) return fail(s.error());
  if (s->Listen != "socket") return fail("application does not use a Unix Socket");
  // The socket is only handed out while the application is starting or running.
  if (s->Status != kStatusRunning && s->Status != kStatusStarting) return fail("application is not running");
  return SocketPath(s->ID);
}

// ---- the operations under the application's lock ----

Result<State> Manager::startLocked(const Context& ctx, const std::string& id, bool onDemand) {
  if (auto st = ensureOpen(); !st) return fail(st.error());
  auto cur = Get(id);
  if (!cur) return fail(cur.error());
  {
    std::shared_lock lk(mu_);
    // A stop that outlived its time limit still holds the runtime: starting
    // now would report the dying runtime as this start's success.
    if (stopping_.count(id)) return fail(ErrStillStopping());
    // An application that is already running returns its current state without a second launch.
    if (runs_.count(id)) return *cur;
  }
  if (onDemand && cur->ManualStopped) return fail(ErrStoppedByUser());
  // Records the error as the application's failure state via failState and returns the error from
  // that.
  auto failed = [&](const Error& e) -> Result<State> { return fail(failState(id, e).second); };

  std::string versionDir = VersionDir(cur->ID, cur->Version);
  auto m = LoadManifest(joinPath(versionDir, "manifest.json"));
  if (!m) return failed(m.error().wrap("load current manifest"));
  // The manifest on disk must agree with the recorded id, version, runtime and listen mode.
  if (m->id != cur->ID || m->version != cur->Version || m->runtime != cur->Runtime || m->web.listen != cur->Listen)
    return failed(Error("installed manifest does not match application state"));
  auto form = wizardFormsFor(versionDir, *m);
  if (!form) return failed(form.error());
  RuntimeBindings b;
  if (*form) {
    auto stored = ReadStoredConfig(AppRoot(id));
    if (!stored) return failed(stored.error());
    auto [ok, missing] = RequiredSatisfied((*form)->Steps, *stored);
    if (!ok) {
      Error e = wrapSentinel(ErrMissingRequiredConfiguration(), join(missing, ", "));
      // While the application is already waiting for configuration, the missing-field error is
      // returned without failState, so that status stays as it is.
      if (cur->Status == kStatusWaitingConfig) return fail(e);
      return failed(e);
    }
    b.fieldVariables = FieldVariables((*form)->Steps, *stored);
  }
  b.environmentNames = bindingEnvironmentKeys(cur->Runtime, *m);
  int64_t preferred = cur->PreferredPort;
  if (m->wizard && m->wizard->bindings) {
    auto [field, ok] = wizardFieldName(m->wizard->bindings->preferredPort);
    if (ok)
      if (auto v = b.fieldVariables.find("field." + field); v != b.fieldVariables.end()) {
        const std::string& t = v->second;
        // Only 1 to 5 digits in 1..65535 override the stored PreferredPort: "8080" gives 8080 and
        // "080" gives 80, while "70000" passes the length test but fails the range and keeps the
        // stored value. The digit and length checks keep std::stoll from throwing.
        if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos) {
          int64_t p = std::stoll(t);
          if (p >= 1 && p <= 65535) preferred = p;
        }
      }
  }
  for (const auto& dir : {DataDir(id), VarDir(id), RunDir(id), LogDir(id)})
    if (auto st = mkdirAll(dir, 0755); !st) return failed(st.error());
  // A socket file left by an earlier run is removed before the runtime starts.
  if (cur->Listen == "socket") ::unlink(SocketPath(id).c_str());
  auto port = resolvePort(*cur, preferred);
  if (!port) return failed(port.error());

  // The state is marked starting before launch, and the port chosen by resolvePort is recorded.
  auto starting = updateState(id, [&](State& s) {
    s.ManualStopped = false;
    if (!onDemand) s.Enabled = true;
    s.Status = kStatusStarting;
    s.PID = 0;
    s.LastError.clear();
    s.Port = *port;
    s.PendingConfig = false;
  });
  if (!starting) return fail(starting.error());

  // The runtime's context is separate from the caller's, so it outlives this request; stopRuntime
  // ends it through h->cancel.
  Context runCtx = Context::background().withCancel();
  auto h = startRuntime(runCtx, b, *starting, *m);
  if (!h) {
    runCtx.cancel();
    return failed(h.error());
  }
  (*h)->cancel = [runCtx] { runCtx.cancel(); };
  bool closed;
  {
    std::unique_lock lk(mu_);
    // closed_ is re-read under the lock because Close may have run during startup; in that case
    // the handle is not registered, Close never saw it, and it is stopped here instead.
    closed = closed_;
    if (!closed) runs_[id] = *h;
  }
  auto handle = *h;
  // The watcher is started even when closed, so it still waits for the runtime's exit.
  tasks_.run("vra watch " + id, [this, id, handle](const Context&) { watchRuntime(id, handle); });
  if (closed) {
    (void)stopRuntime(id, handle, true, false);
    return fail(ErrManagerClosed());
  }

  // Readiness is bounded by readyTimeout and by the caller's context; on failure the runtime is
  // killed.
  if (auto st = waitReady(ctx.withTimeout(opts_.readyTimeout), handle, *starting); !st) {
    (void)stopRuntime(id, handle, true, false);
    return failed(st.error().wrap("application did not become ready"));
  }
  auto running = updateState(id, [&](State& s) {
    s.Status = kStatusRunning;
    s.PID = handle->pid;
    s.LastError.clear();
  });
  if (!running) {
    (void)stopRuntime(id, handle, true, false);
    return fail(running.error());
  }
  // The process can exit between readiness and the running update; that is checked afterwards, and
  // failed overwrites the running state.
  if (handle->done())
    return failed(runtimeExitError("application process exited immediately after readiness", handle->waitExit(),
                                   *running));
  return *running;
}

Result<State> Manager::stopLocked(const Context& ctx, const std::string& id, bool stoppedByUser,
                                  bool removeVolumes) {
  auto cur = Get(id);
  if (!cur) return fail(cur.error());
  // A user stop also disables the application and sets ManualStopped, which StartOnDemand refuses.
  auto stopping = updateState(id, [&](State& s) {
    if (stoppedByUser) {
      s.Enabled = false;
      s.ManualStopped = true;
    }
    s.Status = kStatusStopping;
    s.LastError.clear();
  });
  if (!stopping) return fail(stopping.error());
  if (auto h = runtimeFor(id)) {
    Context stopCtx = ctx.withTimeout(opts_.stopTimeout);
    auto result = std::make_shared<Handoff<Status>>();
    {
      std::unique_lock lk(mu_);
      // Marks the stop in progress so startLocked refuses until the background stop ends, even if
      // this call gives up first.
      stopping_.insert(id);
    }
    // The stop runs as a task, so the caller can stop waiting at stopTimeout while the stop
    // continues; the task clears stopping_ itself.
    bool started = tasks_.run("vra stop " + id, [this, id, h, removeVolumes, result](const Context&) {
      Status st = stopRuntime(id, h, false, removeVolumes);
      {
        std::unique_lock lk(mu_);
        stopping_.erase(id);
      }
      result->put(st);
    });
    if (!started) {
      // When no task can be started, the stop runs inline and this call waits for all of it.
      Status st = stopRuntime(id, h, false, removeVolumes);
      std::unique_lock lk(mu_);
      stopping_.erase(id);
      result->value = st;
    }
    auto cb = stopCtx.onCancel([result] { result->wake(); });
    std::optional<Status> got;
    {
      std::unique_lock lk(result->mu);
      for (;;) {
        if (result->value || stopCtx.done()) break;
        auto remaining = stopCtx.remaining();
        // Waits until the result arrives or stopCtx ends, in one-second slices when there is no
        // deadline.
        result->cv.wait_for(lk, remaining ? *remaining : Context::Clock::duration(std::chrono::seconds(1)));
      }
      got = result->value;
    }
    stopCtx.removeOnCancel(cb);
    // On timeout the application is put in its failure state with the context's error; stopping_
    // stays set until the task finishes.
    if (!got) return fail(failState(id, stopCtx.err().value_or(Error(Context::kDeadlineExceeded))).second);
    if (!*got) return fail(failState(id, got->error()).second);
  }
  return updateState(id, [](State& s) {
    s.Status = kStatusStopped;
    s.PID = 0;
    s.PendingConfig = false;
  });
}

Result<State> Manager::restartLocked(const Context& ctx, const std::string& id) {
  // The stop is not a user stop, so Enabled and ManualStopped are kept for the start that follows.
  if (auto st = stopLocked(ctx, id, false, false); !st) return fail(st.error());
  return startLocked(ctx, id, false);
}

// ---- supervision ----

void Manager::watchRuntime(const std::string& id, std::shared_ptr<RuntimeHandle> h) {
  // Blocks until the runtime exits, then unregisters it.
  auto err = h->waitExit();
  dropRuntime(id, h);
  // stopRuntime sets intentional before stopping, so requested exits are not reported as failures.
  if (h->intentional.load()) return;
  auto s = Get(id);
  // Only a running application is failed here; an exit during startup is reported by waitReady.
  if (!s || s->Status != kStatusRunning) return;
  std::string msg = "application process exited unexpectedly";
  if (err) msg += ": " + err->message();
  (void)failState(id, Error(msg));
}

Status Manager::waitReady(const Context& ctx, const std::shared_ptr<RuntimeHandle>& h, const State& s) {
  // Cancelling ctx wakes waitDone so the loop rechecks ctx.done() at once.
  auto cb = ctx.onCancel([h] { h->wake(); });
  std::optional<Error> lastProbe;
  Status out;
  for (;;) {
    auto next = std::chrono::steady_clock::now() + opts_.readyTick;
    bool exited = false, ended = false;
    for (;;) {
      if (h->done()) {
        exited = true;
        break;
      }
      if (ctx.done()) {
        ended = true;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= next) break;
      auto until = next;
      if (auto d = ctx.deadline(); d && *d < until) until = *d;
      // Sleeps until the next tick or the deadline, whichever is sooner, returning early when the
      // process ends or is woken.
      h->waitDone(until > now ? until - now : std::chrono::steady_clock::duration(0));
    }
    if (exited) {
      out = fail(runtimeExitError("application process exited before becoming ready", h->waitExit(), s));
      break;
    }
    if (ended) {
      Error e = ctx.err().value_or(Error(Context::kDeadlineExceeded));
      // A timeout message carries the last probe failure, so the caller sees why readiness never
      // came.
      if (lastProbe) e = Error(fmt::format("{}: {}", e.message(), lastProbe->message()), e.kind());
      out = fail(e);
      break;
    }
    auto probe = probeRuntime(s);
    if (probe) break;
    lastProbe = probe.error();
  }
  ctx.removeOnCancel(cb);
  return out;
}

Status Manager::stopRuntime(const std::string& id, const std::shared_ptr<RuntimeHandle>& h, bool force,
                            bool removeVolumes) {
  if (!h) return {};
  // Set before any signal, so the watcher treats the coming exit as requested.
  h->intentional.store(true);
  Status st;
  // A forced stop kills when a kill function exists and keeps that result; otherwise the runtime's
  // own stop is used.
  if (force && h->kill) {
    st = h->kill();
    h->keepStopResult(st);
  } else {
    st = h->stopOnce(removeVolumes);
  }
  if (h->cancel) h->cancel();
  // Waits stopGrace for the exit, then kills and waits killWait more.
  if (!h->waitDone(opts_.stopGrace)) {
    if (h->kill) (void)h->kill();
    h->waitDone(opts_.killWait);
  }
  dropRuntime(id, h);
  return st;
}

Error Manager::runtimeExitError(std::string_view message, const std::optional<Error>& waitErr,
                                const State& s) const {
  std::string base(message);
  if (waitErr) base += ": " + waitErr->message();
  std::string tail = applicationLogTail(s.ID, s.Version);
  if (tail.empty()) return Error(base);
  return Error(base + "\n" + tail);
}

std::string Manager::applicationLogTail(const std::string& id, const std::string& version) const {
  std::string path = joinPath(LogDir(id), "application.log");
  // O_NOFOLLOW refuses a symlinked log and O_NONBLOCK keeps the open from blocking; the fstat
  // check below then accepts only a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  // A 100000-byte log is read from offset 67232, its last 32768 bytes; a 1000-byte log is read
  // from 0, and buf is cut to the 1000 bytes returned.
  off_t from = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
  std::string buf(size_t(kLogTailBytes), '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), from);
  ::close(fd);
  if (n <= 0) return "";
  buf.resize(size_t(n));
  std::string clean =
      sanitizeApplicationLog(buf, {VersionDir(id, version), AppRoot(id), LogDir(id), root_});
  // When nothing remains after sanitizing, no tail heading is added at all.
  if (clean.empty()) return "";
  return "application log (tail):\n" + clean;
}

// ---- the wizard view ----

Result<vra::WizardView> Manager::WizardView(const std::string& idIn, const std::string& requested) const {
  std::string id = trimSpace(idIn);
  auto s = Get(id);
  if (!s) return fail(s.error());
  std::string dir = VersionDir(s->ID, s->Version);
  auto m = LoadManifest(joinPath(dir, "manifest.json"));
  if (!m) return fail(m.error().wrap("load manifest"));
  if (!m->wizard) return fail("application declares no wizard form");
  auto install = ReadWizardForm(dir, m->wizard->install);
  if (!install) return fail(install.error());
  auto config = ReadWizardForm(dir, m->wizard->config);
  if (!config) return fail(config.error());
  vra::WizardView v;
  v.view = viewName(requested);
  std::optional<WizardForm> shown;
  if (v.view == "install") {
    // The install view prefers the install form and falls back to the config form.
    shown = *install ? *install : *config;
    v.source = *install ? m->wizard->install : m->wizard->config;
  } else {
    // Other views take the form WizardFormForView picks, and report the config file as the source
    // when one is declared.
    shown = WizardFormForView(*install, *config);
    v.source = !m->wizard->config.empty() ? m->wizard->config : m->wizard->install;
  }
  if (!shown) return fail("application declares no wizard form");
  auto stored = ReadStoredConfig(AppRoot(s->ID));
  if (!stored) return fail(stored.error());
  // Missing required fields are computed against the form actually shown.
  v.missingFields = RequiredSatisfied(shown->Steps, *stored).second;
  v.steps = shown->Steps;
  for (auto& step : v.steps)
    for (auto& item : step.items)
      if (item.type == "password" && item.initValue) item.initValue = Json(kMaskedValue);
  v.values = effectiveFieldValues(shown->Steps, *stored);
  v.portField = wizardPortField(*m);
  v.bindings = wizardBindingTargets(*m);
  v.id = s->ID;
  v.appVersion = s->Version;
  // Tells the view that saved configuration has not yet been applied by a restart.
  v.restartRequired = s->PendingConfig;
  return v;
}

}  // namespace vorna::vra
