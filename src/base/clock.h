// An injectable wall clock, so time-based logic is tested without sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace vorna {

using WallTime = std::chrono::system_clock::time_point;
using NowFn = std::function<WallTime()>;

inline NowFn systemNow() {
  return [] { return std::chrono::system_clock::now(); };
}

// A manual clock for tests: starts at `start`, moves only when told.
class FakeClock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  WallTime now() const { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<WallTime::duration>(d); }
  NowFn fn() {
    return [this] { return now_; };
  }

 private:
  WallTime now_;
};

}  // namespace vorna
