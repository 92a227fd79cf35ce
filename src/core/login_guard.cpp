/*
 * Tracks wrong-password counts per key in one mutex-guarded map, with times from the injected
 * monotonic clock. Fail counts failures and starts locks, and Locked reports the time left and
 * drops stale records. Success forgets a key, and sweep removes records whose window and lock have
 * both passed.
 */
#include "core/login_guard.h"

#include <fmt/format.h>

namespace vorna::core {

std::string loginLockedMessage(int64_t seconds) { return fmt::format("失败次数过多，请 {} 秒后再试", seconds); }

std::string LoginLock::message() const { return loginLockedMessage(seconds); }

LoginGuard::LoginGuard(MonoNowFn now) : now_(std::move(now)) {}

LoginLock LoginGuard::Locked(std::string_view key) {
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  auto it = attempts_.find(std::string(key));
  if (it == attempts_.end()) return {};
  if (now - it->second.lastFail > kFailWindow) {
    attempts_.erase(it);
    return {};
  }
  if (now < it->second.lockedTil) {
    // Rounded up, so the text never says 0 while locked and says exactly 300
    // right after the lock begins.
    auto left = it->second.lockedTil - now;
    // Rounded up: 299.5 s left gives 300, and 0.5 s gives 1.
    auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    return LoginLock{true, secs < 1 ? 1 : secs};
  }
  return {};
}

void LoginGuard::Fail(std::string_view key) {
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  auto [it, inserted] = attempts_.try_emplace(std::string(key));
  Attempt& a = it->second;
  // A gap of more than 15 minutes restarts the count, while exactly 15 minutes still counts.
  // Failures made during a lock also count toward the next lock.
  if (!inserted && now - a.lastFail > kFailWindow) a = Attempt{};
  a.fails++;
  a.lastFail = now;
  if (a.fails > kMaxFails) {
    a.lockedTil = now + kLockDuration;
    // After a lock the count starts again, so five more counted failures are needed to lock again.
    a.fails = 0;
  }
}

void LoginGuard::Success(std::string_view key) {
  std::lock_guard lk(mu_);
  attempts_.erase(std::string(key));
}

size_t LoginGuard::sweep() {
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  return std::erase_if(attempts_, [&](const auto& kv) {
    // A record is dropped only once it is quiet past the window and its lock, if any, has ended.
    return now - kv.second.lastFail > kFailWindow && now >= kv.second.lockedTil;
  });
}

size_t LoginGuard::size() const {
  std::lock_guard lk(mu_);
  return attempts_.size();
}

}  // namespace vorna::core
