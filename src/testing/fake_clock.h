// Manual clocks for tests: they move only when told, so time-based logic is
// tested without sleeping.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/mono_clock.h"

namespace vorna {

// A wall clock; starts at `start`.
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

// A monotonic clock.
class FakeMonoClock {
 public:
  FakeMonoClock() : now_(MonoTime(std::chrono::hours(1000))) {}
  MonoTime now() const { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<MonoTime::duration>(d); }
  MonoNowFn fn() {
    return [this] { return now_; };
  }

 private:
  MonoTime now_;
};

}  // namespace vorna
