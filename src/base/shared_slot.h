// SharedSlot<T>: a shared_ptr that many threads copy and a writer replaces.
// The lock is held only for the pointer copy or swap (never while the old
// value is destroyed), so readers wait nanoseconds, not for a writer's disk.
//
// Not std::atomic<std::shared_ptr>: the standard library we build with ends
// that type's load() with a relaxed unlock, which leaves the next store's
// write unordered against the read (a data race by the memory model, and
// reported as one by ThreadSanitizer).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorna {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> v = {}) : v_(std::move(v)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return v_;
  }

  void store(std::shared_ptr<T> v) {
    {
      std::lock_guard lk(mu_);
      v_.swap(v);
    }
    // `v` now holds the old value; it is released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace vorna
