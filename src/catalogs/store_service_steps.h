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
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "catalogs/compatibility_cache.h"
#include "catalogs/install_links.h"
#include "vra/manager.h"
#include "vra/state.h"

namespace vorna::catalogs {

// The state as a store shows it: a failure is described by the store's
// fixed text, never by the manager's own (it may quote Docker's output).
vra::State storeShownState(vra::State s, std::string_view failureText);

// The view of a listed application: installed when the manager knows its
// internal ID (any error counts as not installed), with the state as the
// store shows it, and managed by the store when a link exists under its
// source ID (the link's application ID is not compared).
template <class View, class App>
View installedView(App app, const vra::Manager* manager, const LinkStore* links, std::string_view failureText) {
  View v;
  static_cast<App&>(v) = std::move(app);
  if (!manager) return v;
  auto state = manager->Get(v.InternalID);
  if (!state) return v;
  v.Installed = true;
  v.InstalledState = storeShownState(std::move(*state), failureText);
  v.ManagedByStore = links && links->Get(v.SourceID).has_value();
  return v;
}

// A client's list as views, each application through `view`, in order; the
// list's time, cache flag and warning kept.
template <class ViewList, class List, class ToView>
ViewList viewListOf(List listed, const ToView& view) {
  ViewList out;
  out.Apps.reserve(listed.Apps.size());
  for (auto& a : listed.Apps) out.Apps.push_back(view(std::move(a)));
  out.RefreshedAt = std::move(listed.RefreshedAt);
  out.FromCache = listed.FromCache;
  out.RefreshWarning = std::move(listed.RefreshWarning);
  return out;
}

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
