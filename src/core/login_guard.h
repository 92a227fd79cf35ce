// LoginGuard: locks a client out after repeated wrong passwords.
//
// Five counted failures, each less than 15 minutes after the previous one,
// lock the key for 5 minutes; the count then starts again. The key is the
// client address alone, so local and link logins share one lock-out.
//
// Thread-safe (one lock, held only around the map). Records of keys that have
// been quiet for longer than the failure window are dropped by sweep(), which
// the host's hourly sweeper calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mono_clock.h"
#include "core/token_store.h"

namespace vorna::core {

// The answer of LoginGuard::Locked.
struct LoginLock {
  bool locked = false;
  // Whole seconds until the lock ends, rounded up (0 when not locked).
  int64_t seconds = 0;
  // The refusal text for a locked key: "失败次数过多，请 %d 秒后再试".
  std::string message() const;
};

// "失败次数过多，请 %d 秒后再试" filled with the seconds.
std::string loginLockedMessage(int64_t seconds);

class LoginGuard : public Sweepable {
 public:
  static constexpr std::chrono::seconds kFailWindow{900};
  static constexpr std::chrono::seconds kLockDuration{300};
  static constexpr int kMaxFails = 4;  // the fifth counted failure locks

  explicit LoginGuard(MonoNowFn now = steadyNow());
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // Whether the key is locked and, if so, the seconds left. A record whose
  // last failure lies more than the window back is dropped here.
  LoginLock Locked(std::string_view key);
  // Counts one wrong password.
  void Fail(std::string_view key);
  // Forgets the key's record (a right password).
  void Success(std::string_view key);

  // One sweep: drops records whose last failure lies more than the window
  // back (their lock, if any, has long ended). Returns how many were dropped.
  size_t sweep() override;
  size_t size() const;

 private:
  struct Attempt {
    int fails = 0;
    MonoTime lastFail{};
    MonoTime lockedTil{};  // epoch when never locked
  };

  MonoNowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Attempt> attempts_;
};

}  // namespace vorna::core
