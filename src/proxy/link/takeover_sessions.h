// Takeover sessions: a browser of this instance that linked to a peer holds a
// takeover token (its cookie); the token names the linked peer (the target)
// with the peer's link token and the proxy to it.
//
// Thread-safe (see core::TokenStore); a target is immutable once stored and
// shared by all requests of its session. Swept by the host's hourly sweeper.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "core/token_store.h"
#include "proxy/link/candidates.h"

namespace vorna::proxy::link {

class RemoteProxy;

// One linked peer.
struct RemoteTarget {
  std::string InstanceID;
  std::string Address;    // BaseURL of the candidate that answered
  std::string AdminPath;  // the peer's admin base path
  std::string Version;
  int64_t Protocol = 0;
  WallTime ConnectedAt{};
  // Never written out:
  std::string token;       // the peer's link session token
  std::string spkiPin;     // curl public-key pin of an HTTPS peer ("" for HTTP)
  std::shared_ptr<RemoteProxy> proxy;

  // {instance_id, address, admin_path, version, protocol, connected_at}.
  Json toJson() const;
};

// RFC 3339 with fractional seconds and the local zone offset.
std::string formatConnectedAt(WallTime t);

class RemoteSessionStore : public core::TokenStore<std::shared_ptr<const RemoteTarget>> {
 public:
  static constexpr std::chrono::seconds kLifetime{604800};
  // Takeover sessions one client address may hold; the least recently used
  // one goes when another is created.
  static constexpr size_t kMaxPerClient = 8;

  explicit RemoteSessionStore(MonoNowFn now = steadyNow());

  // Stores the target under a new 64-hex-digit token for 7 days. Fails only
  // when the random source fails.
  Result<std::string> Create(std::shared_ptr<const RemoteTarget> target, std::string_view clientKey) {
    return create(std::move(target), clientKey);
  }
  // The live target of a token (its lifetime then starts again); an expired
  // entry is removed. Null for an empty or unknown token.
  std::shared_ptr<const RemoteTarget> Get(std::string_view token) {
    auto t = use(token);
    return t ? *t : nullptr;
  }
  void Delete(std::string_view token) { remove(token); }
};

}  // namespace vorna::proxy::link
