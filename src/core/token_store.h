// TokenStore<V>: random tokens that name in-memory values (admin sessions,
// Basic-login sessions, takeover sessions). A token is 64 lower-case hex
// digits from the cryptographic random source; it lives a fixed time after
// its creation or its last accepted use and is gone at the next restart.
//
// Expired entries are dropped when met and by sweep(), which the host's one
// hourly sweeper calls for every store registered with Host::sweepHourly.
// The store itself starts no thread.
//
// Thread-safe: one lock per store, held only around its map.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mono_clock.h"
#include "base/random.h"

namespace vorna::core {

// Something the hourly sweeper cleans: returns how many entries it dropped.
class Sweepable {
 public:
  virtual ~Sweepable() = default;
  virtual size_t sweep() = 0;
};

template <class V>
class TokenStore : public Sweepable {
 public:
  // n random bytes as 2n hex digits (tests inject failures).
  using RandomHexFn = std::function<Result<std::string>(size_t)>;

  struct Options {
    std::chrono::seconds lifetime{604800};
    MonoNowFn now = steadyNow();
    RandomHexFn random;
    // Entries one owner key may hold (0: no bound); the least recently used
    // one goes when another is created.
    size_t maxPerOwner = 0;
  };

  explicit TokenStore(Options o) : opts_(std::move(o)) {
    if (!opts_.now) opts_.now = steadyNow();
    if (!opts_.random) opts_.random = [](size_t n) { return randomHex(n); };
  }
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Stores `value` under a new token. Fails only when the random source
  // fails, and then stores nothing.
  Result<std::string> create(V value, std::string_view owner = {}) {
    auto token = opts_.random(32);
    if (!token) return fail(token.error());
    MonoTime now = opts_.now();
    std::lock_guard lk(mu_);
    if (opts_.maxPerOwner) boundOwnerLocked(owner, now);
    items_[*token] = Entry{std::move(value), now + opts_.lifetime, std::string(owner)};
    return *token;
  }

  // The live value of a token, whose lifetime then starts again. An expired
  // entry, or one `accept` refuses, is removed. nullopt for an empty or
  // unknown token.
  std::optional<V> use(std::string_view token, const std::function<bool(const V&)>& accept = {}) {
    if (token.empty()) return std::nullopt;
    MonoTime now = opts_.now();
    std::lock_guard lk(mu_);
    auto it = items_.find(std::string(token));
    if (it == items_.end()) return std::nullopt;
    if (now > it->second.expires || (accept && !accept(it->second.value))) {
      items_.erase(it);
      return std::nullopt;
    }
    it->second.expires = now + opts_.lifetime;
    return it->second.value;
  }

  // The stored value without renewing it (expired entries included).
  std::optional<V> peek(std::string_view token) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::string(token));
    if (it == items_.end()) return std::nullopt;
    return it->second.value;
  }

  void remove(std::string_view token) {
    if (token.empty()) return;
    std::lock_guard lk(mu_);
    items_.erase(std::string(token));
  }

  // Removes every entry `pred` selects; returns how many.
  size_t removeIf(const std::function<bool(std::string_view token, const V& value)>& pred) {
    std::lock_guard lk(mu_);
    return std::erase_if(items_, [&](const auto& kv) { return pred(kv.first, kv.second.value); });
  }

  // Removes every expired entry; returns how many.
  size_t sweep() override {
    MonoTime now = opts_.now();
    std::lock_guard lk(mu_);
    return std::erase_if(items_, [&](const auto& kv) { return now > kv.second.expires; });
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    V value;
    MonoTime expires;  // valid up to and including this instant
    std::string owner;
  };

  // Drops the owner's expired entries, then its least recently used ones
  // until one more fits.
  void boundOwnerLocked(std::string_view owner, MonoTime now) {
    std::vector<typename std::unordered_map<std::string, Entry>::iterator> mine;
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->second.owner == owner) mine.push_back(it);
    std::sort(mine.begin(), mine.end(), [](auto a, auto b) { return a->second.expires < b->second.expires; });
    size_t keep = mine.size();
    for (auto& it : mine) {
      if (now > it->second.expires || keep >= opts_.maxPerOwner) {
        items_.erase(it);
        keep--;
      }
    }
  }

  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> items_;
};

}  // namespace vorna::core
