// Takeover sessions: a browser of this instance that linked to a peer holds a
// takeover token (its cookie); the token names the linked peer (the target)
// with the peer's link token and the proxy to it.
//
// Thread-safe: one mutex around the map and every entry's expiry; a target is
// immutable once stored and shared by all requests of its session.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "base/periodic_task.h"
#include "proxy/link/candidates.h"

namespace vorna::proxy::link {

class remoteProxy;

// One linked peer.
struct remoteTarget {
  std::string InstanceID;
  std::string Address;    // BaseURL of the candidate that answered
  std::string AdminPath;  // the peer's admin base path
  std::string Version;
  int64_t Protocol = 0;
  WallTime ConnectedAt{};
  // Never written out:
  std::string token;       // the peer's link session token
  std::string spkiPin;     // curl public-key pin of an HTTPS peer ("" for HTTP)
  std::shared_ptr<remoteProxy> proxy;

  // {instance_id, address, admin_path, version, protocol, connected_at}.
  Json toJson() const;
};

// RFC 3339 with fractional seconds and the local zone offset.
std::string formatConnectedAt(WallTime t);

class remoteSessionStore {
 public:
  static constexpr std::chrono::seconds kLifetime{604800};
  static constexpr std::chrono::hours kSweepInterval{1};
  // Takeover sessions one client address may hold; the least recently used
  // one goes when another is created.
  static constexpr size_t kMaxPerClient = 8;

  explicit remoteSessionStore(MonoNowFn now = steadyNow(), bool startSweep = true);
  ~remoteSessionStore();
  remoteSessionStore(const remoteSessionStore&) = delete;
  remoteSessionStore& operator=(const remoteSessionStore&) = delete;

  // Stores the target under a new 64-hex-digit token for 7 days. Fails only
  // when the random source fails.
  Result<std::string> Create(std::shared_ptr<const remoteTarget> target, std::string_view clientKey);
  // The live target of a token (its lifetime then starts again); an expired
  // entry is removed. Null for an empty or unknown token.
  std::shared_ptr<const remoteTarget> Get(std::string_view token);
  void Delete(std::string_view token);

  // Removes expired entries; hourly on the background task.
  size_t gc();
  size_t size() const;

 private:
  struct entry {
    std::shared_ptr<const remoteTarget> target;
    MonoTime expires;
    std::string client;
  };

  MonoNowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> items_;
  PeriodicTask sweep_;  // last: stops before the map goes away
};

}  // namespace vorna::proxy::link
