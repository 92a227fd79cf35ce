// SessionStore: the in-memory admin sessions ("web" browser logins and "link"
// logins of other instances). Nothing is written to disk: a restart ends every
// session.
//
// Thread-safe: every operation takes the store's lock, and only around the map.
// The store owns an hourly sweep task that removes expired sessions; it stops
// when the store is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mono_clock.h"
#include "base/periodic_task.h"

namespace vorna::core {

inline constexpr std::string_view kSessionKindWeb = "web";
inline constexpr std::string_view kSessionKindLink = "link";

class SessionStore {
 public:
  // Lifetime of a session after its creation or its last accepted check.
  static constexpr std::chrono::seconds kLifetime{604800};
  static constexpr std::chrono::hours kSweepInterval{1};

  // `startSweep` false leaves the hourly sweep off (tests call gc() themselves).
  explicit SessionStore(MonoNowFn now = steadyNow(), bool startSweep = true);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A new session of the given kind; its token is 64 lower-case hex digits
  // from the cryptographic random source. Fails only when that source fails,
  // and then stores nothing.
  Result<std::string> CreateKind(std::string_view kind);

  // True for a live session, whose expiry then moves to now + kLifetime.
  // An expired session found here is removed. The kind is not checked.
  bool Valid(std::string_view token);

  // Forgets the token; an unknown or empty token is ignored.
  void Delete(std::string_view token);

  // Ends every session except `keep` (used after a password change, so only
  // the session that made the change survives). An empty `keep` ends all.
  // Returns how many sessions were removed.
  size_t DeleteAllExcept(std::string_view keep);

  // One sweep: removes every session whose expiry lies before now. Returns
  // how many were removed. Runs hourly on the background task.
  size_t gc();

  // Number of stored sessions (expired ones not yet swept included).
  size_t size() const;
  // The kind of a stored session, without renewing it; nullopt when unknown.
  std::optional<std::string> kindOf(std::string_view token) const;

 private:
  struct session {
    MonoTime expires;  // valid up to and including this instant
    std::string kind;
  };

  MonoNowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, session> sessions_;
  PeriodicTask sweep_;  // last: stops before the map goes away
};

// An empty store with its hourly sweep running.
std::unique_ptr<SessionStore> NewSessionStore(MonoNowFn now = steadyNow());

}  // namespace vorna::core
