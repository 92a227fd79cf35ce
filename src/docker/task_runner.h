// Where Docker management runs its background work (image pulls, overview
// rebuilds). The program's background service can stand behind this
// interface; ThreadTaskRunner is a plain owner of threads for programs and
// tests without one. Nothing is detached: every thread is joined by stop().
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vorna::docker {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `fn` on a thread of its own soon. False when the runner no longer
  // takes work (then `fn` is not run).
  virtual bool spawn(std::function<void()> fn) = 0;
};

// One thread per task; finished threads are joined at the next spawn and all
// of them by stop() (also from the destructor). Thread-safe.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner() = default;
  ~ThreadTaskRunner() override { stop(); }
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  bool spawn(std::function<void()> fn) override;
  // Refuses new work and waits for every running task.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mu_
  };
  void reapLocked(std::list<Worker>& finished);

  std::mutex mu_;
  bool stopped_ = false;
  std::list<Worker> workers_;
};

}  // namespace vorna::docker
