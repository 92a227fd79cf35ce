// The threads of the HTTP layer (internal to src/http): a small fixed set of
// Asio event loops, one per CPU the process may run on (at most 8), that own
// every socket of the servers and of the upstream pools; and a bounded pool of
// worker threads on which synchronous handlers run.
//
// Both are process-wide, started on first use and never stopped: their
// threads sleep when there is nothing to do and end with the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorna::http::detail {

namespace asio = boost::asio;

class EventLoop {
 public:
  explicit EventLoop(int index);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  int index() const { return index_; }
  asio::io_context& context() { return ctx_; }
  // True on this loop's own thread.
  bool isCurrent() const;
  template <class F>
  void post(F&& f) {
    asio::post(ctx_, std::forward<F>(f));
  }

  // A callback run on this loop's thread about once a second (time-outs,
  // pool trimming). Add and remove on the loop's thread only.
  uint64_t addTicker(std::function<void()> fn);
  void removeTicker(uint64_t id);

  // Reusable read buffers of kSmallBuffer bytes, so that a connection holds
  // one only while bytes are on their way. Loop thread only.
  static constexpr size_t kSmallBuffer = 8192;
  char* takeBuffer();
  void giveBuffer(char* b);
  // Frees spare buffers beyond `keep` (loop thread).
  void dropSpareBuffers(size_t keep);

  void start();

 private:
  void tick();

  int index_;
  asio::io_context ctx_{1};
  asio::steady_timer timer_{ctx_};
  std::thread thread_;
  std::vector<std::pair<uint64_t, std::function<void()>>> tickers_;
  uint64_t nextTicker_ = 1;
  std::vector<char*> freeBuffers_;
};

// When to hand freed heap back to the system: after a burst of connections has
// ended. The allocator keeps what a burst freed for reuse, so without this a
// process that once held thousands of connections stays that large while idle.
// Called about once a second with the connections open now; true when the
// caller should trim. Steady load never trims (the count stays near its peak).
class TrimPolicy {
 public:
  static constexpr int64_t kBurst = 256;     // connections a burst must have had above now
  static constexpr int kQuietTicks = 3;      // seconds the count stays at or under half the peak
  // Then a few more, apart, for what the ended connections' pools free later.
  static constexpr int kFollowUpTicks = 5;
  static constexpr int kFollowUps = 3;
  bool tick(int64_t open);

 private:
  int64_t peak_ = 0;
  int quiet_ = 0;
  int wait_ = 0;       // ticks to the next follow-up
  int followUps_ = 0;  // follow-ups still to come
};

class EventLoops {
 public:
  static EventLoops& get();
  // Connections of every server, opened and closed (any thread).
  static void connectionOpened() { open_.fetch_add(1, std::memory_order_relaxed); }
  static void connectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  static int64_t connectionsOpen() { return open_.load(std::memory_order_relaxed); }
  size_t size() const { return loops_.size(); }
  EventLoop& at(size_t i) { return *loops_[i]; }
  // The loop of the calling thread, or nullptr off the loops.
  static EventLoop* current();
  // A loop for new work that has no home yet (round robin).
  EventLoop& pick();

 private:
  EventLoops();
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
  static inline std::atomic<int64_t> open_{0};
};

inline bool onEventLoop() { return EventLoops::current() != nullptr; }

// Threads for handlers that may block (disks, children, outbound calls). At
// most kMaxWorkers run at once; more work waits its turn. Idle threads end
// after a minute.
class WorkerPool {
 public:
  static constexpr size_t kMaxWorkers = 1024;
  static WorkerPool& get();
  void submit(std::function<void()> task);
  // Threads alive now (tests, benchmarks).
  size_t threads() const;
  // True on one of the pool's threads.
  static bool onWorker();

 private:
  WorkerPool() = default;
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Runs `fn` on `loop` and waits for it to call the completion it is given;
// for threads that may block and need something done on a loop.
template <class T>
T runOnLoopAndWait(EventLoop& loop, std::function<void(std::function<void(T)>)> fn) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  loop.post([slot, fn = std::move(fn)]() mutable {
    fn([slot](T v) {
      std::lock_guard lk(slot->mu);
      slot->value.emplace(std::move(v));
      slot->done = true;
      slot->cv.notify_all();
    });
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->done; });
  return std::move(*slot->value);
}

}  // namespace vorna::http::detail
