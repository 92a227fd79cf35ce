#include "terminal/session.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace vorna::terminal {
namespace detail {

// The subscribers of one session. Callbacks run under dispatchMu (one
// dispatch at a time), so removing a subscription can wait for a dispatch
// that may still call it.
struct Notifier {
  std::mutex mu;  // guards subs and next
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> subs;
  uint64_t next = 0;

  std::mutex dispatchMu;
  std::atomic<std::thread::id> dispatching{};
  std::atomic<bool> again{false};

  uint64_t add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    uint64_t id = ++next;
    subs.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
    return id;
  }

  void remove(uint64_t id) {
    {
      std::lock_guard lock(mu);
      subs.erase(id);
    }
    if (dispatching.load() == std::this_thread::get_id()) return;
    std::lock_guard wait(dispatchMu);
  }

  size_t count() {
    std::lock_guard lock(mu);
    return subs.size();
  }

  void notify() {
    // A callback that causes another change is told about it after it
    // returns, not from inside itself.
    if (dispatching.load() == std::this_thread::get_id()) {
      again.store(true);
      return;
    }
    std::lock_guard d(dispatchMu);
    dispatching.store(std::this_thread::get_id());
    do {
      again.store(false);
      std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> fns;
      {
        std::lock_guard lock(mu);
        fns.assign(subs.begin(), subs.end());
      }
      for (auto& [id, fn] : fns) {
        bool live;
        {
          std::lock_guard lock(mu);
          live = subs.count(id) > 0;
        }
        if (live) (*fn)();
      }
    } while (again.load());
    dispatching.store(std::thread::id());
  }
};

}  // namespace detail

Subscription::Subscription(Subscription&& o) noexcept : notifier_(std::move(o.notifier_)), id_(o.id_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    notifier_ = std::move(o.notifier_);
    id_ = o.id_;
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (notifier_) notifier_->remove(id_);
  notifier_.reset();
}

TermSession::TermSession(std::string id, int64_t seq, std::unique_ptr<ShellSession> shell,
                         platform::TerminalSize size, SessionLimits limits)
    : id_(std::move(id)),
      seq_(seq),
      shell_(std::move(shell)),
      notifier_(std::make_shared<detail::Notifier>()),
      out_(limits.retainLimit, limits.retainKeep),
      screen_(std::make_unique<VtScreen>(size.cols, size.rows, limits.scrollback)) {}

TermSession::~TermSession() {
  if (shell_) shell_->Close();
}

void TermSession::broadcast() {
  {
    std::lock_guard lock(mu_);
    version_++;
  }
  changed_.notify_all();
  notifier_->notify();
}

void TermSession::pump() {
  char buf[8192];
  for (;;) {
    auto n = shell_->Read(buf, sizeof buf);
    if (!n) break;
    if (*n == 0) continue;
    {
      std::lock_guard lock(mu_);
      std::string_view chunk(buf, *n);
      // Output the trim is about to drop that the screen model has not seen
      // goes through it first: the picture keeps what that output did (a
      // string still open, the alternate screen) instead of starting again
      // in the middle of it.
      if (int64_t next = out_.startAfterAppend(chunk.size()); scOff_ < next) {
        int64_t retained = std::min(next, out_.end());
        screen_->write(out_.from(scOff_).substr(0, size_t(retained - scOff_)));
        if (next > retained) screen_->write(chunk.substr(0, size_t(next - retained)));
        scOff_ = next;
      }
      out_.append(chunk);
    }
    broadcast();
  }
  bool killed;
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    pumpDone_ = true;
    killed = killed_;
  }
  broadcast();
  if (killed) shell_->Close();
}

TermSession::Output TermSession::readSince(int64_t offset, std::chrono::milliseconds timeout, size_t maxBytes) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    bool beyond = offset > out_.end();
    auto slice = out_.read(offset, maxBytes, exited_);
    if (!slice.data.empty() || slice.gap || beyond || exited_) {
      return Output{std::move(slice.data), slice.next, exited_, slice.gap};
    }
    uint64_t seen = version_;
    if (timeout.count() <= 0 ||
        !changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      return Output{{}, slice.next, false, false};
    }
  }
}

void TermSession::feedScreenLocked() {
  std::string_view unfed = out_.from(scOff_);
  size_t take = exited_ ? unfed.size() : unfed.size() - VtScreen::incompleteTail(unfed);
  screen_->write(unfed.substr(0, take));
  scOff_ += int64_t(take);
}

std::string TermSession::snapshotLocked() {
  feedScreenLocked();
  return screen_->snapshotVisible();
}

TermSession::Attachment TermSession::attach() {
  std::lock_guard lock(mu_);
  Attachment a;
  a.snapshot = snapshotLocked();
  a.offset = scOff_;
  a.exited = exited_;
  return a;
}

int64_t TermSession::offset() const {
  std::lock_guard lock(mu_);
  return out_.end();
}

bool TermSession::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

Status TermSession::write(std::string_view input) { return shell_->Write(input); }

void TermSession::resize(int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0) return;
  platform::TerminalSize size = platform::clampTerminalSize(cols, rows);
  (void)shell_->Resize(size.cols, size.rows);
  std::lock_guard lock(mu_);
  // What was printed before the resize is laid out at the old size first.
  feedScreenLocked();
  screen_->resize(size.cols, size.rows);
}

void TermSession::kill() {
  bool pumpDone;
  {
    std::lock_guard lock(mu_);
    killed_ = true;
    pumpDone = pumpDone_;
  }
  shell_->Hangup();
  // With the pump gone nobody else finishes the shell off.
  if (pumpDone) shell_->Close();
  broadcast();
}

Subscription TermSession::subscribe(std::function<void()> onChange) {
  return Subscription(notifier_, notifier_->add(std::move(onChange)));
}

size_t TermSession::subscriberCount() const { return notifier_->count(); }

}  // namespace vorna::terminal
