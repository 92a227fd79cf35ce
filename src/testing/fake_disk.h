// A disk for data-file tests: writes go to the real file system through the
// atomic writer until the test makes them fail (a full or read-only disk) or
// stall (a slow fsync). Pass writer() as StoreOptions::write or
// JsonFileOptions::write.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json_file.h"

namespace vorna::testkit {

class FakeDisk {
 public:
  core::FileWriter writer() {
    return [this](const std::string& path, std::string_view data, const AtomicWriteOptions& o) -> Status {
      {
        std::unique_lock lk(mu_);
        stalledWrites_ += stalled_ ? 1 : 0;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !stalled_; });
        if (failErrno_) return fail(Error("write " + path + ": " + errnoText(failErrno_), {}, failErrno_));
      }
      writes_++;
      if (auto d = delay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
      return writeFileAtomic(path, data, o);
    };
  }

  // Every write fails with `err` (ENOSPC: disk full, EROFS: read-only) until heal().
  void failWith(int err) {
    std::lock_guard lk(mu_);
    failErrno_ = err;
  }
  void heal() { failWith(0); }

  // Every write takes `d` longer, as on a slow disk.
  void slowDown(std::chrono::milliseconds d) { delay_ = d; }

  // Writes wait until release(), as behind a very slow fsync.
  void stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // Waits (at most `limit`) until a write is held by stall(); true when one is.
  bool waitForStalledWrite(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return stalledWrites_ > 0; });
  }

  int writes() const { return writes_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failErrno_ = 0;
  bool stalled_ = false;
  int stalledWrites_ = 0;
  std::atomic<int> writes_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

}  // namespace vorna::testkit
