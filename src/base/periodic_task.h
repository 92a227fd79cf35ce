// A background task that runs a body at a fixed interval until its owner is
// destroyed. The wait is interruptible: destruction returns promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vorna {

class PeriodicTask {
 public:
  PeriodicTask() = default;
  // Starts the thread; the first run happens one interval from now.
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> body) { start(interval, std::move(body)); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask() { stop(); }

  void start(std::chrono::milliseconds interval, std::function<void()> body) {
    stop();
    thread_ = std::jthread([this, interval, body = std::move(body)](std::stop_token st) {
      std::unique_lock lk(mu_);
      while (!st.stop_requested()) {
        // Wakes at the end of the interval or at once when a stop is requested.
        cv_.wait_for(lk, st, interval, [] { return false; });
        if (st.stop_requested()) break;
        lk.unlock();
        body();
        lk.lock();
      }
    });
  }

  // Requests the stop and waits for a running body to finish. Idempotent.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace vorna
