// A scripted ShellSession for tests: output is pushed by the test, input and
// sizes are recorded. Header-only; linked into tests alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mono_clock.h"
#include "terminal/manager.h"
#include "terminal/shell_session.h"

namespace vorna::terminal::testing {

// What a test sees of a scripted shell after handing it to a session.
struct ShellProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> output;
  bool ended = false;    // the shell ended by itself
  bool hungUp = false;
  int closes = 0;
  std::string input;
  std::vector<std::pair<int, int>> sizes;  // start size, then every resize

  void push(std::string bytes) {
    {
      std::lock_guard lock(mu);
      output.push_back(std::move(bytes));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  std::string typed() {
    std::lock_guard lock(mu);
    return input;
  }
  std::vector<std::pair<int, int>> resizes() {
    std::lock_guard lock(mu);
    return sizes;
  }
  bool wasHungUp() {
    std::lock_guard lock(mu);
    return hungUp;
  }
  int closeCount() {
    std::lock_guard lock(mu);
    return closes;
  }
};

class ScriptedShell : public ShellSession {
 public:
  explicit ScriptedShell(std::shared_ptr<ShellProbe> p) : p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return !p_->output.empty() || p_->ended || p_->hungUp; });
    if (p_->hungUp) return fail("hung up");
    if (p_->output.empty()) return fail("ended");
    std::string& front = p_->output.front();
    size_t n = std::min(cap, front.size());
    front.copy(buf, n);
    front.erase(0, n);
    if (front.empty()) p_->output.pop_front();
    return n;
  }
  Status Write(std::string_view data) override {
    std::lock_guard lock(p_->mu);
    if (p_->hungUp) return fail("hung up");
    p_->input.append(data);
    return {};
  }
  Status Resize(int cols, int rows) override {
    std::lock_guard lock(p_->mu);
    p_->sizes.emplace_back(cols, rows);
    return {};
  }
  void Hangup() override {
    {
      std::lock_guard lock(p_->mu);
      p_->hungUp = true;
    }
    p_->cv.notify_all();
  }
  void Close() override {
    Hangup();
    std::lock_guard lock(p_->mu);
    p_->closes++;
  }
  int Pid() const override { return 0; }

 private:
  std::shared_ptr<ShellProbe> p_;
};

// Starts scripted shells and keeps their probes in creation order; a start
// fails while `failNext` is set.
struct ScriptedStarter {
  std::mutex mu;
  std::vector<std::shared_ptr<ShellProbe>> probes;
  std::atomic<bool> failNext{false};

  ShellStarter fn() {
    return [this](int cols, int rows) -> Result<std::unique_ptr<ShellSession>> {
      if (failNext.exchange(false)) return fail("pty 启动失败: no such shell");
      auto probe = std::make_shared<ShellProbe>();
      probe->sizes.emplace_back(cols, rows);
      std::lock_guard lock(mu);
      probes.push_back(probe);
      return std::make_unique<ScriptedShell>(probe);
    };
  }
  std::shared_ptr<ShellProbe> probe(size_t i) {
    std::lock_guard lock(mu);
    return i < probes.size() ? probes[i] : nullptr;
  }
};

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A monotonic clock that moves only when told; safe to read from any thread.
class ManualClock {
 public:
  MonoTime now() const { return MonoTime(MonoTime::duration(ticks_.load())); }
  void advance(std::chrono::nanoseconds d) {
    ticks_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(d).count());
  }
  MonoNowFn fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<MonoTime::rep> ticks_{std::chrono::duration_cast<MonoTime::duration>(std::chrono::hours(1000)).count()};
};

// Manager options with scripted shells and a manual idle clock.
inline TermManagerOptions scriptedOptions(ScriptedStarter& starter, ManualClock& clock, SessionLimits limits = {}) {
  TermManagerOptions o;
  o.startShell = starter.fn();
  o.now = clock.fn();
  o.limits = limits;
  return o;
}

}  // namespace vorna::terminal::testing
