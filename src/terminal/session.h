// TermSession: one shell, the output it has printed, and the screen model
// that turns that output into a picture for clients that re-attach.
//
// Output is kept in a RetainedOutput (absolute offsets, at most 4 MiB). Any
// number of clients read it from their own offset: readSince() waits for new
// output; subscribe() instead calls back when output arrives, for clients
// that must not block a thread (the reader then pulls with readSince(…, 0)).
// Neither form lets a slow client hold up the shell or grow memory: the
// retained buffer is the only queue, and a client that falls behind it is
// told so (`gap`) and can re-attach for a fresh picture.
//
// attach() gives the picture and the offset it stands for in one step, so a
// client that shows the picture and then reads from that offset sees every
// byte once: nothing is missed, nothing repeated.
//
// Thread-safety: every operation may be called from any thread. The session
// lock guards the output, the screen model and the state; it is never held
// while calling the shell's Read/Write or subscribers. Lock order: the
// manager's lock before a session's.
// Lifetime: shared; a session stays usable (reporting exited) after the
// manager has dropped it. Its output is pumped by a thread the manager owns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mono_clock.h"
#include "platform/pty.h"
#include "terminal/retained_output.h"
#include "terminal/screen_model.h"
#include "terminal/shell_session.h"

namespace vorna::terminal {

class TermSession;
namespace detail {
struct Notifier;
}

// A callback registration; ends on destruction or reset(). Once reset()
// returns the callback is not running and will not run again (reset() from
// inside the callback itself is allowed). reset() waits for a callback under
// way, so it must not be called while holding a lock that callback takes.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();
  void reset();
  explicit operator bool() const { return notifier_ != nullptr; }

 private:
  friend class TermSession;
  Subscription(std::shared_ptr<detail::Notifier> n, uint64_t id) : notifier_(std::move(n)), id_(id) {}
  std::shared_ptr<detail::Notifier> notifier_;
  uint64_t id_ = 0;
};

struct SessionLimits {
  size_t retainLimit = kRetainLimit;
  size_t retainKeep = kRetainKeep;
  int64_t scrollback = kDefaultScrollback;
};

class TermSession {
 public:
  TermSession(std::string id, int64_t seq, std::unique_ptr<ShellSession> shell, platform::TerminalSize size,
              SessionLimits limits = {});
  ~TermSession();
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  const std::string& id() const { return id_; }
  int64_t seq() const { return seq_; }

  struct Output {
    std::string data;    // whole UTF-8 characters unless the shell has ended
    int64_t offset = 0;  // where to read from next time
    bool exited = false;
    bool gap = false;    // output between the asked offset and `data` was trimmed away
  };
  // The output from `offset` on (at most `maxBytes`), waiting up to `timeout`
  // for some. An offset older than the retained output (negative included)
  // reads from the oldest retained byte; one beyond the end answers at once
  // with the end. Without new output by the deadline: no data, the same
  // offset, exited false.
  Output readSince(int64_t offset, std::chrono::milliseconds timeout, size_t maxBytes = SIZE_MAX);

  struct Attachment {
    std::string snapshot;  // rows and cursor (no clearing sequence)
    int64_t offset = 0;    // output after the picture starts here
    bool exited = false;
  };
  // The screen picture and the offset it stands for, taken together.
  Attachment attach();

  // Current end of the output.
  int64_t offset() const;
  bool exited() const;

  // Keyboard input for the shell (without the session lock).
  Status write(std::string_view input);
  // Ignored unless both are above 0; clamped; the picture keeps what was
  // printed at the old size.
  void resize(int64_t cols, int64_t rows);
  // Hangs the shell up; its processes are gone shortly after (at once when
  // the shell has already ended). Readers see exited.
  void kill();

  // `onChange` runs after new output and after the end, on the thread that
  // noticed it, without locks held. It must return quickly and not block;
  // it may call readSince(…, 0), attach(), write() or reset its own
  // subscription.
  [[nodiscard]] Subscription subscribe(std::function<void()> onChange);
  size_t subscriberCount() const;

  // The idle clock (the manager's clock).
  MonoTime lastUse() const { return MonoTime(MonoTime::duration(lastUse_.load())); }
  void touch(MonoTime t) { lastUse_.store(t.time_since_epoch().count()); }

  // The output loop; runs on a thread the manager owns until the shell ends.
  void pump();

 private:
  void broadcast();
  // Feeds the screen model what it has not seen, short of a cut-off tail.
  void feedScreenLocked();
  std::string snapshotLocked();

  const std::string id_;
  const int64_t seq_;
  const std::unique_ptr<ShellSession> shell_;
  std::atomic<MonoTime::rep> lastUse_{0};
  std::shared_ptr<detail::Notifier> notifier_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t version_ = 0;  // bumped on every change of output or state
  RetainedOutput out_;
  bool exited_ = false;
  bool killed_ = false;
  bool pumpDone_ = false;
  std::unique_ptr<VtScreen> screen_;
  int64_t scOff_ = 0;  // absolute offset the screen model has consumed
};

}  // namespace vorna::terminal
