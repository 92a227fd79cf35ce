// BackgroundService: the one place where the process runs work in the
// background — periodic loops (sweeps, purges, scanners, guards) and one-off
// tasks that outlive the request that started them — and the one place that
// stops all of it at shutdown.
//
// Every task gets the service's Context; stop() cancels it, which wakes a
// waiting loop at once, and then waits (up to a deadline) for every task to
// return. Tasks must watch the Context in long work. No task thread is ever
// detached: the destructor joins whatever is still running.
//
// Thread-safe: every operation may be called from any thread, tasks included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna {

// Error kind of stop() when tasks were still running at its deadline.
inline constexpr const char* kErrBackgroundBusy = "background tasks still running";

class BackgroundService {
 public:
  using Body = std::function<void(const Context&)>;

  BackgroundService();
  // Stops (if not yet) and joins every task.
  ~BackgroundService();
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;

  // Runs `body` every `interval` until the service stops, the first time one
  // interval from now. False (and nothing started) once stopping.
  bool every(std::string name, std::chrono::milliseconds interval, Body body);
  // Runs `body` once on a thread of its own. False (and nothing started)
  // once stopping.
  bool run(std::string name, Body body);

  // The context of every task: cancelled when stopping begins.
  const Context& context() const { return ctx_; }
  bool stopping() const { return ctx_.done(); }

  // Cancels the context (tasks end their waits at once) and returns at once.
  void cancel();
  // cancel(), then waits until every task has returned or `deadline` is done.
  // Fails (kind kErrBackgroundBusy, naming them) when tasks were still running.
  Status stop(const Context& deadline);

  // Names of the tasks running now (finished one-off tasks are not listed).
  std::vector<std::string> running() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  bool start(std::string name, Body body);
  void reapLocked(std::vector<std::thread>& finished);

  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
};

}  // namespace vorna
