#include "http/event_loops.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/blocking.h"
#include "base/log.h"

namespace vorna::http::detail {

namespace {

thread_local EventLoop* tLoop = nullptr;
thread_local bool tWorker = false;

// CPUs this process may run on (taskset narrows it), at least 1, at most 8.
size_t loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(n, 8);
}

// Free read buffers kept per loop beyond those in use; after a burst, fewer.
constexpr size_t kKeptBuffers = 64;
constexpr size_t kKeptAfterBurst = 8;

// The loop threads are never joined and may still be freeing a TLS
// connection while the process exits; the TLS library's exit-time clean-up
// would free locks under them. Asked for before main, ahead of any other use
// of the library (the option counts only then), in every program with loops.
[[maybe_unused]] const bool kNoTLSCleanupAtExit = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
}();

}  // namespace

EventLoop::EventLoop(int index) : index_(index) {}

bool EventLoop::isCurrent() const { return tLoop == this; }

void EventLoop::start() {
  thread_ = std::thread([this] {
    tLoop = this;
    markEventLoopThread();
    std::string name = fmt::format("http-loop-{}", index_);
    pthread_setname_np(pthread_self(), name.c_str());
    auto guard = asio::make_work_guard(ctx_);
    tick();
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take every connection of the loop
        // down with it.
        log::printf("http: event loop {}: {}", index_, e.what());
      }
    }
  });
  thread_.detach();
}

void EventLoop::tick() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // A ticker may remove itself (or another): walk by position and keep
    // the callback alive while it runs.
    for (size_t i = 0; i < tickers_.size();) {
      uint64_t id = tickers_[i].first;
      auto fn = std::move(tickers_[i].second);
      fn();
      auto it = std::find_if(tickers_.begin(), tickers_.end(), [id](const auto& t) { return t.first == id; });
      if (it != tickers_.end()) {
        it->second = std::move(fn);
        i = static_cast<size_t>(it - tickers_.begin()) + 1;
      }
    }
    tick();
  });
}

uint64_t EventLoop::addTicker(std::function<void()> fn) {
  uint64_t id = nextTicker_++;
  tickers_.emplace_back(id, std::move(fn));
  return id;
}

void EventLoop::removeTicker(uint64_t id) {
  std::erase_if(tickers_, [id](const auto& t) { return t.first == id; });
}

char* EventLoop::takeBuffer() {
  if (!freeBuffers_.empty()) {
    char* b = freeBuffers_.back();
    freeBuffers_.pop_back();
    return b;
  }
  return new char[kSmallBuffer];
}

void EventLoop::giveBuffer(char* b) {
  if (!b) return;
  if (freeBuffers_.size() < kKeptBuffers) freeBuffers_.push_back(b);
  else delete[] b;
}

void EventLoop::dropSpareBuffers(size_t keep) {
  while (freeBuffers_.size() > keep) {
    delete[] freeBuffers_.back();
    freeBuffers_.pop_back();
  }
}

bool TrimPolicy::tick(int64_t open) {
  if (open > peak_) peak_ = open;
  if (peak_ - open < kBurst || open * 2 > peak_) {
    quiet_ = 0;
    if (followUps_ == 0 || --wait_ > 0) return false;
    --followUps_;
    wait_ = kFollowUpTicks;
    return true;
  }
  if (++quiet_ < kQuietTicks) return false;
  peak_ = open;
  quiet_ = 0;
  followUps_ = kFollowUps;
  wait_ = kFollowUpTicks;
  return true;
}

EventLoops::EventLoops() {
  size_t n = loopCount();
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(static_cast<int>(i)));
  for (auto& l : loops_) l->start();
  // The first loop watches for the end of bursts; the trim itself runs on a
  // worker, since it may take a while on a large heap.
  // Each loop first lets go of the spare buffers the burst left it (they lie
  // all over the heap); the last one to be done asks for the trim.
  EventLoop& first = *loops_.front();
  first.post([this, &first] {
    auto policy = std::make_shared<TrimPolicy>();
    first.addTicker([this, policy] {
      if (!policy->tick(connectionsOpen())) return;
      auto left = std::make_shared<std::atomic<size_t>>(loops_.size());
      for (auto& l : loops_) {
        l->post([l = l.get(), left] {
          l->dropSpareBuffers(kKeptAfterBurst);
          if (left->fetch_sub(1) == 1) WorkerPool::get().submit([] { malloc_trim(0); });
        });
      }
    });
  });
}

EventLoops& EventLoops::get() {
  // Never destroyed: loop threads may still run while the process exits.
  static EventLoops* loops = new EventLoops();
  return *loops;
}

EventLoop* EventLoops::current() { return tLoop; }

EventLoop& EventLoops::pick() {
  if (tLoop) return *tLoop;
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

// ---- WorkerPool ----

WorkerPool& WorkerPool::get() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

bool WorkerPool::onWorker() { return tWorker; }

size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    lk.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_ < kMaxWorkers) {
    ++threads_;
    lk.unlock();
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      log::printf("http: cannot start a worker thread: {}", e.what());
      std::lock_guard lk2(mu_);
      --threads_;
    }
    return;
  }
  lk.unlock();
  cv_.notify_one();
}

void WorkerPool::run() {
  tWorker = true;
  pthread_setname_np(pthread_self(), "http-worker");
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::printf("http: worker task: {}", e.what());
    }
    task = nullptr;
    lk.lock();
  }
}

}  // namespace vorna::http::detail
