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

}  // namespace vorna
