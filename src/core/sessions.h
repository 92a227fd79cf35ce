// SessionStore: the in-memory admin sessions ("web" browser logins and "link"
// logins of other instances). Nothing is written to disk: a restart ends every
// session. A session lives seven days after its creation or its last accepted
// check; the host's hourly sweeper drops expired ones.
//
// Thread-safe (see TokenStore).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mono_clock.h"
#include "core/token_store.h"

namespace vorna::core {

inline constexpr std::string_view kSessionKindWeb = "web";
inline constexpr std::string_view kSessionKindLink = "link";

class SessionStore : public TokenStore<std::string> {
 public:
  // Lifetime of a session after its creation or its last accepted check.
  static constexpr std::chrono::seconds kLifetime{604800};

  explicit SessionStore(MonoNowFn now = steadyNow());

  // A new session of the given kind; its token is 64 lower-case hex digits
  // from the cryptographic random source. Fails only when that source fails,
  // and then stores nothing.
  Result<std::string> CreateKind(std::string_view kind) { return create(std::string(kind)); }

  // True for a live session, whose expiry then moves to now + kLifetime.
  // An expired session found here is removed. The kind is not checked.
  bool Valid(std::string_view token) { return use(token).has_value(); }

  // Forgets the token; an unknown or empty token is ignored.
  void Delete(std::string_view token) { remove(token); }

  // Ends every session except `keep` (used after a password change, so only
  // the session that made the change survives). An empty `keep` ends all.
  // Returns how many sessions were removed.
  size_t DeleteAllExcept(std::string_view keep);

  // The kind of a stored session, without renewing it; nullopt when unknown.
  std::optional<std::string> kindOf(std::string_view token) const { return peek(token); }
};

}  // namespace vorna::core
