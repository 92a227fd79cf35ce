/*
 * Runs named tasks on threads of their own, all sharing one cancellable Context, and keeps each in
 * a list until it is finished and joined. Both loops and one-off tasks go through start(). Each
 * task marks itself done under the mutex and signals the condition variable that stop() waits on.
 * start() and stop() take finished entries out of the list and join their threads once the lock is
 * released.
 */
#include "base/background.h"

#include <pthread.h>

#include "base/strings.h"

namespace vorna {

BackgroundService::BackgroundService() : ctx_(Context::background().withCancel()) {}

BackgroundService::~BackgroundService() {
  cancel();
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    // Swapping keeps the list nodes, so tasks still running can set done through their pointers
    // while they are joined without the lock.
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

bool BackgroundService::every(std::string name, std::chrono::milliseconds interval, Body body) {
  // The wait comes before the body, so the first run is one interval away and a stop during the
  // wait runs nothing.
  return start(std::move(name), [interval, body = std::move(body)](const Context& ctx) {
    // waitFor returns true once the context is done: a stop ends the wait.
    while (!ctx.waitFor(interval)) body(ctx);
  });
}

bool BackgroundService::run(std::string name, Body body) { return start(std::move(name), std::move(body)); }

void BackgroundService::reapLocked(std::vector<std::thread>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BackgroundService::start(std::string name, Body body) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    if (ctx_.done()) return false;
    reapLocked(finished);
    Task& task = tasks_.emplace_back();
    task.name = std::move(name);
    // std::list nodes never move, so the thread can keep this pointer to its own entry.
    Task* self = &task;
    task.thread = std::thread([this, self, body = std::move(body)] {
      // Thread names help in a debugger and in /proc; at most 15 bytes.
      pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
      body(ctx_);
      std::lock_guard lk(mu_);
      self->done = true;
      cv_.notify_all();
    });
  }
  // Joined after the lock is dropped, since a join waits for the thread to exit.
  for (auto& t : finished) t.join();
  return true;
}

void BackgroundService::cancel() { ctx_.cancel(); }

Status BackgroundService::stop(const Context& deadline) {
  cancel();
  std::vector<std::thread> finished;
  std::vector<std::string> busy;
  {
    std::unique_lock lk(mu_);
    auto allDone = [&] {
      for (const auto& t : tasks_)
        if (!t.done) return false;
      return true;
    };
    // The deadline is polled in short steps (a Context has no waitable handle).
    while (!allDone() && !deadline.done()) cv_.wait_for(lk, std::chrono::milliseconds(20));
    reapLocked(finished);
    for (const auto& t : tasks_) busy.push_back(t.name);
  }
  for (auto& t : finished) t.join();
  // The error text is the kind followed by the names of the unfinished tasks.
  if (!busy.empty()) return fail(Error(fmt::format("{}: {}", kErrBackgroundBusy, join(busy, ", ")), kErrBackgroundBusy));
  return {};
}

std::vector<std::string> BackgroundService::running() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& t : tasks_)
    if (!t.done) out.push_back(t.name);
  return out;
}

}  // namespace vorna
