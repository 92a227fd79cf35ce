/*
 * Contexts are a tree of shared State nodes. Each node holds its parent through a shared_ptr and
 * its children through weak_ptrs, so cancel() spreads downward while done() and err() walk upward.
 * A child copies its parent's deadline when it is made, so waitFor can sleep on its own condition
 * variable alone. Cancel callbacks sit in an id-keyed map and run once, outside the lock.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vorna {

const char* Context::kCanceled = "context canceled";
const char* Context::kDeadlineExceeded = "context deadline exceeded";

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::vector<std::weak_ptr<State>> children;

  bool doneLocked() const { return cancelled || (deadline && Clock::now() >= *deadline); }
  bool isDone() {
    {
      std::lock_guard lk(mu);
      if (doneLocked()) return true;
    }
    // The node's lock is released before the parent is asked, so the upward walk never holds two
    // locks at once.
    return parent && parent->isDone();
  }
  void cancel() {
    // Callbacks and children are moved out under the lock and run after it is released, so a
    // callback that calls removeOnCancel on this context does not deadlock on the non-recursive
    // mutex.
    std::map<uint64_t, std::function<void()>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  if (s_) {
    s->deadline = s_->deadline;
    bool parentCancelled;
    {
      std::lock_guard lk(s_->mu);
      parentCancelled = s_->cancelled;
      if (!parentCancelled) s_->children.push_back(s);
    }
    // The flag is read and the child registered under the parent's lock, so either a later parent
    // cancel reaches this child or the child starts out cancelled.
    if (parentCancelled) s->cancelled = true;
  }
  return Context(s);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  // Keeps the earlier deadline: under a parent due in 30 ms, withTimeout(1h) still ends in 30 ms.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const {
  if (s_) s_->cancel();
}

bool Context::done() const { return s_ && s_->isDone(); }

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    std::lock_guard lk(s->mu);
    // Nearest node first, and on each node a cancel outranks a passed deadline.
    if (s->cancelled) return Error(kCanceled, kCanceled);
    if (s->deadline && Clock::now() >= *s->deadline) return Error(kDeadlineExceeded, kDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::waitFor(Clock::duration d) const {
  if (!s_) return false;
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  // No polling: a cancel anywhere above reaches this node (cancel() walks the
  // children), and every ancestor's deadline was copied in when it was made,
  // so this node's own flag and `until` say everything.
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  }
  // Uses done() rather than the wait's outcome, so waking at `until` counts as done only when the
  // deadline has passed, not merely when `d` ran out.
  return done();
}

void Context::wait() const {
  // With no deadline and no cancel, this never returns.
  while (!waitFor(std::chrono::hours(1))) {
  }
}

uint64_t Context::onCancel(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      // Ids start at 1, so 0 never names a callback; a cancelled or empty context returns 0, and
      // removeOnCancel ignores it.
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(uint64_t id) const {
  if (!s_ || !id) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace vorna
