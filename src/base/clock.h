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

}  // namespace vorna
