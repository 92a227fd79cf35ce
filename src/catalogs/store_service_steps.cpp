/*
 * Carries out the store steps declared in the header over the VRA manager and the link store: the
 * store's own error text on a state, an install with start, the undo of an install left without a
 * link, and the pruning of links. Each function works only through the objects passed in and keeps
 * no state of its own.
 */
#include "catalogs/store_service_steps.h"

#include <fmt/format.h>

#include "base/log.h"
#include "vra/manager.h"

namespace vorna::catalogs {

vra::State storeShownState(vra::State s, std::string_view failureText) {
  // Only a state that has an error gets the store's text, so a state without an error keeps its
  // empty LastError.
  if (!s.LastError.empty()) s.LastError = std::string(failureText);
  return s;
}

Result<StartedInstall> installStarted(const Context& ctx, vra::Manager& manager, const std::string& packagePath) {
  std::string installedID;
  auto installed = manager.Install(ctx, packagePath, true, {}, &installedID);
  if (installed) return StartedInstall{std::move(*installed), false};
  // A failed install that filled installedID may have left an application behind. Without an ID,
  // nothing was installed and the manager's error stands.
  if (installedID.empty()) return fail(installed.error());
  auto left = manager.Get(installedID);
  // If the leftover cannot be read back, the install error is reported, not the error from the
  // lookup.
  if (!left || left->ID.empty()) return fail(installed.error());
  return StartedInstall{std::move(*left), true};
}

Error uninstallUnlinked(vra::Manager& manager, const std::string& appID, const Error& linkError) {
  // The background context keeps the caller's cancellation from cutting the uninstall short, and
  // false keeps the application's data.
  auto undone = manager.Uninstall(Context::background(), appID, false);
  if (undone) return linkError;
  return Error(fmt::format("{}; rollback failed: {}", linkError.message(), undone.error().message()), linkError.kind(),
               linkError.sysErrno());
}

void dropStaleLinks(LinkStore& links, const vra::Manager& manager, CompatibilityLocks& locks, std::string_view store) {
  for (const Link& l : links.List()) {
    // An install of this ID under way may be about to record its link; its
    // own check of a stale link runs under the lock.
    auto held = locks.tryLock(l.SourceID);
    if (!held) continue;
    auto state = manager.Get(l.AppID);
    // A link is kept when the application is found, and also when the lookup fails for any reason
    // other than not installed. A passing manager error therefore never drops a link.
    if (state || !state.error().is(vra::kErrNotInstalled)) continue;
    if (auto removed = links.Delete(l.SourceID); !removed)
      log::printf("remove stale {} link {}: {}", store, l.SourceID, removed.error().message());
  }
}

}  // namespace vorna::catalogs
