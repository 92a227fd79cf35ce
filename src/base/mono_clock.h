// An injectable monotonic clock, for time spans that must not jump when the
// wall clock is set (session lifetimes, lock-outs, rate limits).
#pragma once

#include <chrono>
#include <functional>

namespace vorna {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoNowFn = std::function<MonoTime()>;

inline MonoNowFn steadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

// A manual monotonic clock for tests: moves only when told.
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
