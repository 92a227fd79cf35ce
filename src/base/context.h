// Context: cancellation plus an optional deadline, shared by a tree of work.
// Cancelling a context cancels its children. Copies share state; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorna {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();
  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  void cancel() const;
  // Cancelled, or past its deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt: none).
  std::optional<Clock::duration> remaining() const;
  // Blocks up to `d` (and never past the deadline); true when done.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs `fn` once when the context is cancelled explicitly (or at once if it
  // already is). Deadlines are observed by polling done(), not by callbacks.
  // Returns an id for removeOnCancel.
  uint64_t onCancel(std::function<void()> fn) const;
  void removeOnCancel(uint64_t id) const;

  static const char* kCanceled;
  static const char* kDeadlineExceeded;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vorna
