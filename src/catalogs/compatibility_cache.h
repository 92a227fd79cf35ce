// What the CasaOS and 1Panel listings share: the remembered verdict of one
// application's compatibility check (one JSON file per application), the
// per-application locks that keep two passes from checking the same
// application at once, and the bounded parallel pass itself.
//
// A record is trusted only when it names the application and the caller's
// current fingerprint; each fingerprint includes the version of the Compose
// rules, so a stricter build checks every application again.
//
// Thread-safety: the functions are pure; CompatibilityLocks is safe to use
// from many threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorna::catalogs {

inline constexpr std::chrono::seconds kVerdictMaxAge{2'592'000};  // 30 days
inline constexpr std::chrono::seconds kTransientVerdictMaxAge{300};

struct CompatibilityVerdict {
  int Schema = 1;
  std::string SourceID;
  std::string Fingerprint;
  bool Compatible = false;
  bool Transient = false;   // the Compose file could not be fetched
  std::string Reason;       // why it is not compatible
  std::string Title;        // localised texts of a compatible file (CasaOS)
  std::string Description;
  WallTime CheckedAt{};
};

// Missing keys read as empty; a key of the wrong type, no or a zero
// checkedAt spoils the record.
std::optional<CompatibilityVerdict> decodeVerdict(std::string_view text);
// Two-space indented, final newline; false flags and empty texts left out.
std::string encodeVerdict(const CompatibilityVerdict& r);
// Schema 1, the same source ID and fingerprint, and not older than 30 days
// (5 minutes when transient); a time ahead of `now` is not usable.
bool verdictUsable(const CompatibilityVerdict& r, std::string_view sourceID, std::string_view fingerprint,
                   WallTime now);

// One mutex per source ID, made on first use and kept.
class CompatibilityLocks {
 public:
  std::unique_lock<std::mutex> lock(std::string_view sourceID);
  // Without waiting: nullopt while someone holds the ID's mutex; else its
  // lock, which owns nothing when the ID was never locked.
  std::optional<std::unique_lock<std::mutex>> tryLock(std::string_view sourceID);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

// The verdict files last decoded, by source ID: a file whose bytes are the
// same as when it was last read is not parsed again. Safe to use from many
// threads.
class DecodedVerdicts {
 public:
  // decodeVerdict(text), remembered for `sourceID`.
  std::optional<CompatibilityVerdict> decode(std::string_view sourceID, std::string text);

 private:
  struct Decoded {
    std::string text;
    std::optional<CompatibilityVerdict> verdict;
  };
  std::mutex mu_;
  std::map<std::string, Decoded, std::less<>> decoded_;
};

// Removes the records of `folder` (files named <64 hex digits>.json) whose
// names `keep` lacks: one record per ID a catalogue ever named would let a
// host that renames its applications on each refresh fill the disk. Failures
// are ignored.
void removeUnlistedRecords(const std::string& folder, const std::set<std::string>& keep);

// One application's verdict in a pass: the remembered one when `load` finds
// it, else `check`'s, remembered through `save`. A verdict that cannot be
// remembered, and a fresh one that hides the application, are logged naming
// `store` ("CasaOS", "1Panel"). nullopt when the check gave no verdict.
std::optional<CompatibilityVerdict> rememberedOrCheckedVerdict(
    std::string_view store, std::string_view sourceID,
    const std::function<std::optional<CompatibilityVerdict>()>& load,
    const std::function<Result<CompatibilityVerdict>()>& check,
    const std::function<Status(const CompatibilityVerdict&)>& save);

// What a pass knows of one candidate before checking it: nothing (nullopt),
// or the remembered answer, which is the listed record or nullopt (hidden).
template <class App>
using RememberedApp = std::optional<std::optional<App>>;

// One candidate's remembered verdict, taken without waiting for its lock (a
// busy lock means another pass is checking it; verdict files are replaced
// whole, so one never locked reads safely): `load` finds the verdict and
// `listed` turns a compatible one into the listed record.
template <class App, class Load, class Listed>
RememberedApp<App> rememberedApp(CompatibilityLocks& locks, std::string_view sourceID, Load load, Listed listed) {
  auto lock = locks.tryLock(sourceID);
  if (!lock) return std::nullopt;
  auto verdict = load();
  if (!verdict) return std::nullopt;
  if (!verdict->Compatible) return std::optional<App>();
  return std::optional<App>(listed(*verdict));
}

// Runs check(pass, i) for every i below n, at most `workers` at once, in
// order. Once `pass` has ended no new check starts; the ones under way see
// the ended context. Returns when every started check has returned.
void runCompatibilityPass(const Context& pass, size_t n, size_t workers,
                          const std::function<void(const Context&, size_t)>& check);

// The pass over n candidates; the listed ones in candidate order.
// remembered(i) answers candidate i from its remembered verdict when it can,
// on the calling thread, so a listing whose verdicts are all remembered
// starts no worker; check(pass, i) answers each other one (the listed
// record or nullopt) in the bounded parallel pass.
template <class App, class Remembered, class Check>
std::vector<App> listCompatible(const Context& pass, size_t n, size_t workers, Remembered remembered, Check check) {
  std::vector<std::optional<App>> listed(n);
  std::vector<size_t> unanswered;
  for (size_t i = 0; i < n && !pass.done(); i++) {
    if (RememberedApp<App> r = remembered(i))
      listed[i] = std::move(*r);
    else
      unanswered.push_back(i);
  }
  // Each check writes only its own slot, so the slots need no lock.
  runCompatibilityPass(pass, unanswered.size(), workers,
                       [&](const Context& c, size_t k) { listed[unanswered[k]] = check(c, unanswered[k]); });
  std::vector<App> out;
  out.reserve(size_t(std::count_if(listed.begin(), listed.end(), [](const auto& a) { return a.has_value(); })));
  for (auto& a : listed)
    if (a) out.push_back(std::move(*a));
  return out;
}

// The listing pass of a store: listCompatible under a deadline of `timeout`
// from `ctx`. The pass's own deadline only shortens the list; the caller's
// end is an error.
template <class App, class Remembered, class Check>
Result<std::vector<App>> listCompatibleWithin(const Context& ctx, Context::Clock::duration timeout, size_t n, size_t workers,
                                              Remembered remembered, Check check) {
  if (n == 0) return std::vector<App>{};
  Context pass = ctx.withTimeout(timeout);
  auto out = listCompatible<App>(pass, n, workers, std::move(remembered), std::move(check));
  pass.cancel();
  if (auto err = ctx.err()) return fail(*err);
  return out;
}

}  // namespace vorna::catalogs
