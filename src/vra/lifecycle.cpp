// Install, upgrade with rollback, configuration save and uninstall: the
// operations that change what is installed. Each holds the application's lock
// from its first look at the folder to its end, starts and stops included.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "vra/compose_rules.h"
#include "vra/manager.h"
#include "vra/package.h"
#include "vra/runtime.h"

namespace vorna::vra {

namespace {

// A path that is already gone is not an error for remove_all; any other failure keeps the system
// error code in the returned Error.
Status removeLifecycleTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error(fmt::format("remove {}: {}", path, ec.message()), {}, ec.value()));
  return {};
}

// Every entry name of a folder but "." and "..", in byte order; a missing
// folder is empty.
Result<std::vector<std::string>> lifecycleFolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A folder that was never created lists as empty, so callers treat "absent" and "empty" alike.
    if (errno == ENOENT) return names;
    return fail(sysError("open " + dir));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting makes the entry Install reports first deterministic, e.g. "logs" before "run".
  std::sort(names.begin(), names.end());
  return names;
}

// The path does not exist (false), exists (true), or cannot be looked at.
Result<bool> lifecyclePathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link whose target is missing still counts as
  // existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sysError("stat " + path));
}

Status checkPackageArchitecture(const VerifiedPackage& v) {
  auto [ok, message] = CheckArchitecture(v.Architectures, hostArchitecture());
  // The checker's message is wrapped in the ErrIncompatibleArchitecture sentinel so callers can
  // match it with is().
  if (!ok) return fail(wrapSentinel(ErrIncompatibleArchitecture(), message));
  return {};
}

Result<VerifiedPackage> verifyForLifecycle(const std::string& path, const PackageLimits& limits) {
  // Verification runs before any lock is taken or any folder is touched; its errors carry the
  // "verify VRA package" prefix, and the architecture check only runs on a package that verified.
  auto v = VerifyFile(path, limits);
  if (!v) return fail(v.error().wrap("verify VRA package"));
  if (auto st = checkPackageArchitecture(*v); !st) return fail(st.error());
  return v;
}

// Starting counts as running, so an upgrade or config save treats an application that is still
// starting like one that is up.
bool statusIsRunning(const std::string& status) { return status == kStatusRunning || status == kStatusStarting; }

}  // namespace

Json upgradeResultJSON(const UpgradeResult& r) {
  Json j = stateJSON(r.state);
  // The result is the state record plus requiresReconfig; reconfigFields is added only when it is
  // non-empty.
  j["requiresReconfig"] = r.requiresReconfig;
  if (!r.reconfigFields.empty()) j["reconfigFields"] = r.reconfigFields;
  return j;
}

// Unpacks the verified package into a fresh hidden folder under apps and runs
// the Compose checks; the folder is deleted on every failure.
Result<std::pair<std::string, Manifest>> Manager::extractForLifecycle(const std::string& prefix,
                                                                      const VerifiedPackage& v) {
  // The random suffix keeps two extractions of the same ID from sharing a folder, and the leading
  // "." in the prefix makes the folder hidden among the application folders.
  auto suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  std::string dir = joinPath(apps_, prefix + v.ID + "-" + *suffix);
  // A plain mkdir fails on an existing name, so a collision is reported as an error instead of the
  // folder being reused.
  if (::mkdir(dir.c_str(), 0755) != 0) return fail(sysError("create " + dir));
  auto failed = [&](const Error& e) -> Result<std::pair<std::string, Manifest>> {
    (void)removeLifecycleTree(dir);
    return fail(e);
  };
  auto m = ExtractFile(v.Path, dir, opts_.packageLimits);
  if (!m) return failed(m.error().wrap("extract VRA package"));
  // The manifest found while unpacking must name the ID and version that verification reported;
  // otherwise the unpacked tree is discarded.
  if (m->id != v.ID || m->version != v.Version) return failed(Error("verified package metadata changed during extraction"));
  // The Compose rules are checked on the files as unpacked, not only when the package is built.
  if (auto st = validatePackageCompose(dir, *m); !st) return failed(st.error());
  return std::make_pair(dir, std::move(*m));
}

Result<Manager::InitialConfiguration> Manager::installConfiguration(const std::string& appDir,
                                                                     const std::string& versionDir,
                                                                     const SubmittedConfig& submitted,
                                                                     const Manifest& m) {
  auto form = wizardFormsFor(versionDir, m);
  if (!form) return fail(form.error());
  InitialConfiguration out;
  // With no wizard form, the default result is returned and no configuration files are written.
  if (!*form) return out;
  // Nothing is stored yet at install, so the submission is merged onto an empty configuration.
  auto merged = MergeSubmission((*form)->Steps, submitted, m.version, AppConfig{});
  if (!merged) return fail(merged.error());
  // The files are written even when required values are missing; the caller then marks the
  // application as waiting for configuration instead of failing.
  if (auto st = WriteAppConfigs(appDir, (*form)->Steps, *merged); !st) return fail(st.error());
  auto [satisfied, missing] = RequiredSatisfied((*form)->Steps, *merged);
  out.missing = !satisfied;
  // The fingerprint comes from the form's fields, not from the submitted values.
  out.fingerprint = ConfigFingerprint(FieldsFromForm((*form)->Steps));
  return out;
}

Result<State> Manager::Install(const Context& ctx, const std::string& packagePath, bool start,
                               const SubmittedConfig& submitted, std::string* installedID) {
  auto v = verifyForLifecycle(packagePath, opts_.packageLimits);
  if (!v) return fail(v.error());
  // The lock is taken on the ID reported by verification, and ensureOpen is checked only after
  // that, so a manager closed in the meantime still refuses.
  auto lock = lockApp(v->ID);
  if (auto st = ensureOpen(); !st) return fail(st.error());

  std::string appDir = AppRoot(v->ID);
  auto hasState = lifecyclePathExists(statePath(v->ID));
  if (!hasState) return fail(hasState.error());
  // A state record means the ID is installed; a folder without one is checked below instead.
  if (*hasState) return fail(ErrAppIDExists());
  auto entries = lifecycleFolderEntries(appDir);
  if (!entries) return fail(entries.error());
  // Only a "data" entry, kept by an uninstall, may already exist; any other name, e.g. a "logs"
  // folder, refuses the install before anything is created.
  for (const auto& name : *entries)
    if (name != "data") return fail(fmt::format("application directory contains incomplete or unknown files: {}", name));
  // Recorded so that a failure removes the whole folder only when this install created it.
  bool appDirExisted = isDir(appDir);

  auto extracted = extractForLifecycle(".install-", *v);
  if (!extracted) return fail(extracted.error());
  auto& [extractDir, manifest] = *extracted;

  // From here a failure removes what this install created: the whole folder
  // when it was new, else everything but the data kept by an earlier
  // uninstall. A half-made folder would block every later install of the ID.
  bool moved = false;
  auto failed = [&](const Error& e) -> Result<State> {
    // Until the rename, the unpacked tree lives outside appDir and must be removed on its own;
    // after the rename, it is cleaned up with appDir.
    if (!moved) (void)removeLifecycleTree(extractDir);
    if (!appDirExisted) {
      (void)removeLifecycleTree(appDir);
    } else if (auto now = lifecycleFolderEntries(appDir)) {
      for (const auto& name : *now)
        if (name != "data") (void)removeLifecycleTree(joinPath(appDir, name));
    }
    return fail(e);
  };

  // mkdirAll also creates appDir when it is missing.
  for (const char* sub : {"versions", "data", "run", "var", "logs"})
    if (auto st = mkdirAll(joinPath(appDir, sub), 0755); !st) return failed(st.error());
  std::string versionDir = VersionDir(v->ID, v->Version);
  auto versionExists = lifecyclePathExists(versionDir);
  if (!versionExists) return failed(versionExists.error());
  if (*versionExists) return failed(Error("application version directory already exists"));
  if (::rename(extractDir.c_str(), versionDir.c_str()) != 0)
    return failed(sysError(fmt::format("rename {} {}", extractDir, versionDir)));
  // From here the unpacked tree is the version folder, so the failure path must not look for
  // extractDir.
  moved = true;

  State s = stateFromManifest(manifest, opts_.now());
  auto cfg = installConfiguration(appDir, versionDir, submitted, manifest);
  if (!cfg) return failed(cfg.error());
  s.ConfigFingerprint = cfg->fingerprint;
  // An application with missing required values is stored as waiting and is never started below.
  if (cfg->missing) s.Status = kStatusWaitingConfig;
  // Once the record is stored the application counts as installed; a later failure still removes
  // the folders through failed.
  if (auto st = setState(s); !st) return failed(st.error());

  if (start && !cfg->missing) {
    auto started = startLocked(ctx, s.ID, false);
    // A failed start is not rolled back: the installed record stays (the test sees status failed),
    // and installedID tells the caller which ID now exists.
    if (!started) {
      if (installedID) *installedID = s.ID;
      return fail(started.error().wrap("application installed but failed to start"));
    }
    return started;
  }
  return s;
}

Result<UpgradeResult> Manager::UpgradeWithOptions(const Context& ctx, const std::string& packagePath,
                                                  const SubmittedConfig& submitted) {
  auto v = verifyForLifecycle(packagePath, opts_.packageLimits);
  if (!v) return fail(v.error());
  auto lock = lockApp(v->ID);
  if (auto st = ensureOpen(); !st) return fail(st.error());
  // Get fails for an ID that is not installed, and that error is returned unchanged.
  auto oldState = Get(v->ID);
  if (!oldState) return fail(oldState.error());
  const State old = *oldState;
  // Only the installed version itself is refused here; a different version, even a lower one, is
  // refused only when its folder already exists.
  if (v->Version == old.Version) return fail("the same application version is already installed");
  std::string appDir = AppRoot(old.ID);
  std::string newDir = VersionDir(old.ID, v->Version);
  auto exists = lifecyclePathExists(newDir);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("application version directory already exists");

  // The new version is unpacked and moved into place while the old one may still run, so the
  // application is down only from the stop onwards.
  auto extracted = extractForLifecycle(".upgrade-", *v);
  if (!extracted) return fail(extracted.error());
  auto& [extractDir, manifest] = *extracted;
  if (auto st = mkdirAll(joinPath(appDir, "versions"), 0755); !st) {
    (void)removeLifecycleTree(extractDir);
    return fail(st.error());
  }
  if (::rename(extractDir.c_str(), newDir.c_str()) != 0) {
    Error e = sysError(fmt::format("rename {} {}", extractDir, newDir));
    (void)removeLifecycleTree(extractDir);
    return fail(e);
  }

  // Recorded before the stop, because the stop changes the status.
  bool wasRunning = statusIsRunning(old.Status);
  // If the stop fails, only the new version folder is removed and the old version stays as it was.
  if (auto st = stopLocked(ctx, old.ID, false, false); !st) {
    (void)removeLifecycleTree(newDir);
    return fail(st.error().wrap("stop application for upgrade"));
  }
  // Before the new record is stored the old version is still the installed
  // one; a failure here must not leave a running application stopped.
  auto abandon = [&](const Error& e) -> Result<UpgradeResult> {
    (void)removeLifecycleTree(newDir);
    // The old version is started again only if it was running; the outcome is appended to the
    // error, e.g. "...; old version was started again".
    if (wasRunning) {
      auto again = startLocked(ctx, old.ID, false);
      std::string outcome = again ? "old version was started again"
                                  : "old version could not be started again: " + again.error().message();
      // The first error's kind and errno are kept, so callers matching on them see the original
      // cause.
      return fail(Error(fmt::format("{}; {}", e.message(), outcome), e.kind(), e.sysErrno()));
    }
    return fail(e);
  };

  State next = stateFromManifest(manifest, opts_.now());
  // The new record comes from the new manifest, but the install time, enabled flag, manual-stop
  // flag and fingerprint are carried over from the old one.
  next.InstalledAt = old.InstalledAt;
  next.Enabled = old.Enabled;
  next.ManualStopped = old.ManualStopped;
  next.ConfigFingerprint = old.ConfigFingerprint;
  std::vector<std::string> missing;
  bool backedUp = false;

  auto form = wizardFormsFor(newDir, manifest);
  if (!form) return abandon(form.error().wrap("read wizard form"));
  if (*form) {
    // When the new version has a form, its fingerprint replaces the old one; without a form, the
    // old fingerprint stays.
    next.ConfigFingerprint = ConfigFingerprint(FieldsFromForm((*form)->Steps));
    auto stored = ReadStoredConfig(appDir);
    if (!stored) return abandon(stored.error().wrap("read stored configuration"));
    auto previous = previousWizardForm(old.ID, old.Version);
    if (!previous) return abandon(previous.error().wrap("read previous wizard form"));
    // The stored values are moved from the old form's layout to the new form's layout before
    // anything is submitted.
    AppConfig carried = MigrateStoredConfig(*previous, *form, *stored, manifest.version);
    if (!submitted.empty()) {
      // Submitted values are merged on top of the carried ones, so they win.
      auto merged = MergeSubmission((*form)->Steps, submitted, manifest.version, carried);
      if (!merged) return abandon(merged.error());
      carried = std::move(*merged);
    }
    // Backups are made before any write, so that both a failed write and a failed start can
    // restore the old files.
    if (auto st = backupConfigFiles(appDir); !st) {
      (void)removeConfigBackups(appDir);
      return abandon(st.error());
    }
    backedUp = true;
    if (auto st = WriteMigratedConfigs(appDir, MigratedPasswordFields(*previous, *form), carried); !st) {
      (void)restoreConfigFiles(appDir);
      (void)removeConfigBackups(appDir);
      return abandon(st.error().wrap("write migrated configuration"));
    }
    // A required field the new version adds without a value makes the result waiting, and its
    // names are returned to the caller.
    auto [satisfied, names] = RequiredSatisfied((*form)->Steps, carried);
    if (!satisfied) {
      next.Status = kStatusWaitingConfig;
      missing = names;
    }
  }

  // Storing the new record is the commit point; if that store fails, the configuration backups are
  // restored before abandoning.
  if (auto st = setState(next); !st) {
    if (backedUp) {
      (void)restoreConfigFiles(appDir);
      (void)removeConfigBackups(appDir);
    }
    return abandon(st.error());
  }
  // Without a start to attempt there is nothing to roll back, so the new record stays and the
  // backups are dropped.
  if (!wasRunning || !missing.empty()) {
    if (backedUp) (void)removeConfigBackups(appDir);
    return UpgradeResult{next, !missing.empty(), missing};
  }
  auto started = startLocked(ctx, next.ID, false);
  if (started) {
    if (backedUp) (void)removeConfigBackups(appDir);
    return UpgradeResult{*started, false, {}};
  }

  // Roll back to the old version, with E the start's error.
  const Error& cause = started.error();
  // Each rollback error keeps the start error's kind and errno, with text that tells how far the
  // rollback got.
  auto withCause = [&](std::string text) { return Error(std::move(text), cause.kind(), cause.sysErrno()); };
  (void)stopLocked(ctx, next.ID, false, false);
  // Rollback order: stop the new version, store the old record, remove the new files, restore the
  // configuration, then start the old version.
  State restored = old;
  // The old process is gone, so a running status is reset to stopped with no PID until startLocked
  // runs it again.
  if (statusIsRunning(restored.Status)) {
    restored.Status = kStatusStopped;
    restored.PID = 0;
  }
  if (auto st = setState(restored); !st)
    return fail(withCause(fmt::format("upgrade failed: {}; roll back state failed: {}", cause.message(), st.error().message())));
  if (auto st = removeLifecycleTree(newDir); !st)
    return fail(withCause(fmt::format("upgrade failed: {}; old version restored but new files could not be removed: {}",
                                      cause.message(), st.error().message())));
  if (backedUp) {
    if (auto st = restoreConfigFiles(appDir); !st)
      return fail(withCause(fmt::format("upgrade failed: {}; old version restored but configuration could not be restored: {}",
                                        cause.message(), st.error().message())));
    (void)removeConfigBackups(appDir);
  }
  auto again = startLocked(ctx, old.ID, false);
  if (!again)
    return fail(withCause(fmt::format("upgrade failed: {}; old version restored but restart failed: {}", cause.message(),
                                      again.error().message())));
  // Even a complete rollback ends in an error, because the requested upgrade did not happen.
  return fail(withCause(fmt::format("upgrade failed and old version was restored: {}", cause.message())));
}

// Loads the installed version's manifest and form, so that stored values can be migrated to the
// new form.
Result<std::optional<WizardForm>> Manager::previousWizardForm(const std::string& id, const std::string& version) const {
  std::string dir = VersionDir(id, version);
  auto m = LoadManifest(joinPath(dir, "manifest.json"));
  if (!m) return fail(m.error());
  return wizardFormsFor(dir, *m);
}

Result<State> Manager::SaveConfig(const Context& ctx, const std::string& idIn, const SubmittedConfig& submitted,
                                  bool restart) {
  // The ID is trimmed, so " cfg-app " names the same application.
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  if (auto st = ensureOpen(); !st) return fail(st.error());
  auto cur = Get(id);
  if (!cur) return fail(cur.error());
  bool wasRunning = statusIsRunning(cur->Status);
  std::string versionDir = VersionDir(cur->ID, cur->Version);
  auto m = LoadManifest(joinPath(versionDir, "manifest.json"));
  if (!m) return fail(m.error().wrap("load manifest"));
  auto form = wizardFormsFor(versionDir, *m);
  if (!form) return fail(form.error());
  // Saving needs a form to check the values against; an application without one is refused.
  if (!*form) return fail("application declares no wizard form");
  std::string appDir = AppRoot(cur->ID);
  auto stored = ReadStoredConfig(appDir);
  if (!stored) return fail(stored.error());
  auto merged = MergeSubmission((*form)->Steps, submitted, m->version, *stored);
  if (!merged) return fail(merged.error());
  auto [satisfied, missing] = RequiredSatisfied((*form)->Steps, *merged);
  // Missing names are joined with ", ", e.g. "missing required configuration: token", and nothing
  // is written in that case.
  if (!satisfied) return fail(wrapSentinel(ErrMissingRequiredConfiguration(), join(missing, ", ")));
  if (auto st = WriteAppConfigs(appDir, (*form)->Steps, *merged); !st) return fail(st.error());
  // Outcomes: a running application is restarted on request, or else marked as having pending
  // configuration; a waiting application is started; any other has its pending flag cleared.
  if (wasRunning && restart) return restartLocked(ctx, cur->ID);
  if (wasRunning) return updateState(cur->ID, [](State& s) { s.PendingConfig = true; });
  if (cur->Status == kStatusWaitingConfig) return startLocked(ctx, cur->ID, false);
  return updateState(cur->ID, [](State& s) { s.PendingConfig = false; });
}

Status Manager::Uninstall(const Context& ctx, const std::string& idIn, bool removeData) {
  std::string id = trimSpace(idIn);
  auto lock = lockApp(id);
  auto cur = Get(id);
  if (!cur) return fail(cur.error());
  // kErrNotInstalled from the stop is tolerated, so the removal below still runs.
  if (auto st = stopLocked(ctx, cur->ID, true, removeData); !st && !st.error().is(kErrNotInstalled))
    return fail(st.error());
  std::string appDir = AppRoot(cur->ID);
  if (removeData) {
    // removeData deletes the whole folder, user data included.
    if (auto st = removeLifecycleTree(appDir); !st) return st;
  } else {
    // Otherwise everything except "data" goes, which leaves exactly what a later Install accepts
    // in an existing folder.
    if (auto st = removeAppConfigFiles(appDir); !st) return st;
    // state.json goes first: a folder without it is no longer installed,
    // whatever of the rest a failure leaves.
    for (const char* name : {"state.json", "versions", "run", "var", "logs"})
      if (auto st = removeLifecycleTree(joinPath(appDir, name)); !st) return st;
  }
  // The in-memory records are erased under mu_ only after the files are gone.
  std::unique_lock lk(mu_);
  states_.erase(cur->ID);
  runs_.erase(cur->ID);
  return {};
}

}  // namespace vorna::vra
