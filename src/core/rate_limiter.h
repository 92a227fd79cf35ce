// RateLimiter: a token bucket per key. The server shares one limiter (rate
// 1/12 token per second, burst 5) among the keys "login:", "setup:", "link:",
// "remote:" + client address, "share:" + share token + ":" + address and
// "basic:" + backend id + ":" + address.
//
// Thread-safe (one lock, held only around the map). Buckets are pruned only
// while more than kPruneThreshold of them exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mono_clock.h"

namespace vorna::core {

class RateLimiter {
 public:
  // The server's parameters: one token every 12 seconds, five at once.
  static constexpr double kServerRate = 1.0 / 12.0;
  static constexpr double kServerBurst = 5.0;
  static constexpr size_t kPruneThreshold = 10000;
  static constexpr std::chrono::seconds kIdlePrune{600};

  RateLimiter(double rate, double burst, MonoNowFn now = steadyNow());

  // True when a token was taken for the key. A refused call keeps the
  // fraction of a token accrued so far.
  bool Allow(std::string_view key);

  size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    MonoTime last{};
  };

  MonoNowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  double rate_;
  double burst_;
};

// The limiter the server owns (kServerRate, kServerBurst).
RateLimiter NewServerRateLimiter(MonoNowFn now = steadyNow());

}  // namespace vorna::core
