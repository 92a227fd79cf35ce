/*
 * Runs each task on its own thread and tracks the threads in a list guarded by mu_. A worker marks
 * itself done under the lock after its task returns. Each spawn reaps finished workers and joins
 * them outside the lock, and stop refuses new work and joins every thread.
 */
#include "docker/task_runner.h"

namespace vorna::docker {

void ThreadTaskRunner::reapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      auto next = std::next(it);
      // splice moves the node without invalidating other iterators, so the saved next stays
      // usable.
      finished.splice(finished.end(), workers_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

bool ThreadTaskRunner::spawn(std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    reapLocked(finished);
    auto done = std::make_shared<bool>(false);
    workers_.push_back(Worker{std::thread([this, done, fn = std::move(fn)] {
                                fn();
                                // Taking mu_ here is the reason the join in spawn happens after
                                // the lock is released.
                                std::lock_guard lk(mu_);
                                *done = true;
                              }),
                              done});
  }
  // Joined outside the lock: a finishing thread takes the lock to mark itself done.
  for (auto& w : finished) w.thread.join();
  return true;
}

void ThreadTaskRunner::stop() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Swapping under the lock leaves workers_ empty, and stopped_ keeps spawn from adding to it
    // while the threads are joined.
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace vorna::docker
