// Process checks for tests (header-only, not in the library).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vorna::platform::testing {

// True once `pid` no longer runs (gone, or a zombie), waiting up to `limit`.
inline bool processEndsSoon(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    size_t p = all.rfind(')');
    if (p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorna::platform::testing
