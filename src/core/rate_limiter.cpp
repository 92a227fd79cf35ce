/*
 * Keeps a token bucket per key under one mutex. Each Allow refills the key's bucket by the elapsed
 * time times the rate, caps it at burst, and takes one token if a whole one is there. A successful
 * call may also prune buckets that have been idle too long.
 */
#include "core/rate_limiter.h"

#include <algorithm>

namespace vorna::core {

RateLimiter::RateLimiter(double rate, double burst, MonoNowFn now) : now_(std::move(now)), rate_(rate), burst_(burst) {}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lk(mu_);
  MonoTime now = now_();
  // A new key starts full, with burst tokens and last set to now.
  auto [it, inserted] = buckets_.try_emplace(std::string(key));
  Bucket& b = it->second;
  if (inserted) {
    b.tokens = burst_;
    b.last = now;
  }
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  // Only positive elapsed time adds tokens; at rate 1/12, 6 s adds 0.5.
  if (elapsed > 0) b.tokens += elapsed * rate_;
  b.tokens = std::min(b.tokens, burst_);
  // last moves forward even when the call is then refused, so accrued fractions are kept and not
  // counted twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  // Pruning runs only after a successful take while more than kPruneThreshold buckets exist. It
  // drops buckets idle longer than kIdlePrune; the current bucket, whose last is now, always
  // stays.
  if (buckets_.size() > kPruneThreshold) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kIdlePrune; });
  }
  return true;
}

size_t RateLimiter::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

RateLimiter NewServerRateLimiter(MonoNowFn now) { return RateLimiter(RateLimiter::kServerRate, RateLimiter::kServerBurst, std::move(now)); }

}  // namespace vorna::core
