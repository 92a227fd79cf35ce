// The steps the CasaOS and 1Panel store services take alike around the VRA
// application manager and their install links: the state as a store shows
// it, the install with start whose failed start still counts, the undo of an
// install whose link could not be saved, and the removal of links whose
// application is gone. Each service keeps its own texts.
//
// Thread-safety: free functions over the caller's objects, each of which is
// safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogs/compatibility_cache.h"
#include "catalogs/install_links.h"
#include "vra/state.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs {

// The state as a store shows it: a failure is described by the store's
// fixed text, never by the manager's own (it may quote Docker's output).
vra::State storeShownState(vra::State s, std::string_view failureText);

// Runs a step when the scope ends, whatever the outcome.
struct RunAtExit {
  std::function<void()> run;
  explicit RunAtExit(std::function<void()> step) : run(std::move(step)) {}
  RunAtExit(const RunAtExit&) = delete;
  RunAtExit& operator=(const RunAtExit&) = delete;
  ~RunAtExit() {
    if (run) run();
  }
};

struct StartedInstall {
  vra::State state;
  bool startFailed = false;  // installed, but the start failed
};
// The manager's install of a package with start and no form values. An
// application that was installed but did not start is a result with
// startFailed; the manager's error is returned only when nothing was
// installed.
Result<StartedInstall> installStarted(const Context& ctx, vra::Manager& manager, const std::string& packagePath);

// Uninstalls an application whose link could not be saved (data kept),
// under a context of its own, so that a caller who gave up still gets it
// undone. Returns `linkError`, extended by "; rollback failed: <reason>"
// when the uninstall failed too.
Error uninstallUnlinked(vra::Manager& manager, const std::string& appID, const Error& linkError);

// Deletes every link whose application the manager no longer knows. A
// source ID whose lock is held (an install under way, which checks its own
// link) is skipped; a failed delete is logged as "remove stale <store>
// link <source ID>: <error>" and the rest go on.
void dropStaleLinks(LinkStore& links, const vra::Manager& manager, CompatibilityLocks& locks, std::string_view store);

}  // namespace vorna::catalogs
