/*
 * Implements TermManager's registry and its thread bookkeeping. create() starts the shell outside
 * the registry lock, then registers it under a fresh id and creation number and starts a pump
 * thread for it. Each pump marks its list entry done when it ends, and joinFinishedPumps() joins
 * those entries later. remove(), reapOnce() and stop() take sessions out under the lock and kill
 * them only after releasing it.
 */
#include "terminal/manager.h"

#include <algorithm>
#include <system_error>

#include "base/random.h"

namespace vorna::terminal {

Result<std::string> newTermID() { return randomHex(12); }

TermManager::TermManager(TermManagerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.startShell) opts_.startShell = ptyShellStarter({});
  if (!opts_.now) opts_.now = steadyNow();
}

TermManager::~TermManager() {
  (void)stop(Context::background());
  // stop() may return while pumps still run; here every pump left in the list is joined, finished
  // or not.
  std::list<Pump> rest;
  {
    std::lock_guard lock(pumpsMu_);
    rest.swap(pumps_);
  }
  for (auto& p : rest) {
    if (p.thread.joinable()) p.thread.join();
  }
}

Result<std::shared_ptr<TermSession>> TermManager::create(int64_t cols, int64_t rows) {
  // For example, create(0, -5) becomes 80 by 24 before clamping, while 100000000 by 2000000000 is
  // clamped to 1000 by 500.
  if (cols <= 0) cols = 80;
  if (rows <= 0) rows = 24;
  platform::TerminalSize size = platform::clampTerminalSize(cols, rows);
  {
    std::lock_guard lock(mu_);
    // This early check avoids starting a shell once stopping, but stop can still begin during the
    // start, so the flag is checked again below.
    if (stopping_) return fail(Error("terminal sessions are stopping", std::string(kErrStopping)));
  }
  joinFinishedPumps();
  auto shell = opts_.startShell(size.cols, size.rows);
  if (!shell) return fail(shell.error());

  std::shared_ptr<TermSession> s;
  Error err("terminal sessions are stopping", std::string(kErrStopping));
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Ids are drawn again on collision; a failure of the random source ends the loop with an
      // error.
      auto id = newTermID();
      while (id && sessions_.count(*id)) id = newTermID();
      if (id) {
        // The creation number is taken only after the shell has started and an id is found, so
        // failed starts leave no gap.
        s = std::make_shared<TermSession>(*id, ++nextSeq_, std::move(*shell), size, opts_.limits);
        s->touch(opts_.now());
        sessions_.emplace(*id, s);
      } else {
        err = id.error().wrap("new terminal id");
      }
    }
  }
  if (!s) {
    (*shell)->Close();
    return fail(err);
  }
  if (!startPump(s)) {
    // If no thread can be started, the session is unregistered and killed again.
    remove(s->id());
    return fail("start terminal output thread: resource temporarily unavailable");
  }
  return s;
}

bool TermManager::startPump(std::shared_ptr<TermSession> s) {
  std::lock_guard lock(pumpsMu_);
  // A std::list entry keeps its address while others are added or spliced away, so the thread can
  // hold its iterator to mark itself done.
  auto it = pumps_.emplace(pumps_.end());
  try {
    it->thread = std::thread([this, s = std::move(s), it]() mutable {
    s->pump();
    // The last reference may be this one: the session (and its shell) end
    // here, before the pump counts as done.
    s.reset();
    {
      std::lock_guard done(pumpsMu_);
      it->done = true;
    }
    pumpsCv_.notify_all();
    });
  } catch (const std::system_error&) {
    // The entry is dropped when the thread cannot be created, since nothing would ever mark it
    // done.
    pumps_.erase(it);
    return false;
  }
  return true;
}

void TermManager::joinFinishedPumps() {
  std::list<Pump> finished;
  {
    std::lock_guard lock(pumpsMu_);
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      auto next = std::next(it);
      // Finished entries are moved out under the lock and joined after it, so a join never blocks
      // pumps that need the lock to mark themselves done.
      if (it->done) finished.splice(finished.end(), pumps_, it);
      it = next;
    }
  }
  for (auto& p : finished) p.thread.join();
}

std::shared_ptr<TermSession> TermManager::get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->touch(opts_.now());
  return it->second;
}

void TermManager::touch(TermSession& session) { session.touch(opts_.now()); }

void TermManager::remove(std::string_view id) {
  std::shared_ptr<TermSession> victim;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    victim = std::move(it->second);
    sessions_.erase(it);
  }
  victim->kill();
}

std::vector<TermSessionInfo> TermManager::list() const {
  std::vector<std::shared_ptr<TermSession>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->seq() < b->seq(); });
  std::vector<TermSessionInfo> out;
  out.reserve(all.size());
  for (auto& s : all) out.push_back(TermSessionInfo{s->id(), s->seq(), s->exited(), s->offset()});
  return out;
}

size_t TermManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void TermManager::reapOnce() {
  std::vector<std::shared_ptr<TermSession>> victims;
  {
    std::lock_guard lock(mu_);
    MonoTime now = opts_.now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& s = it->second;
      bool exited = s->exited();
      // An attached socket keeps a running session in use.
      if (!exited && s->subscriberCount() > 0) s->touch(now);
      auto idle = now - s->lastUse();
      // With the default limits, an exited session goes after 120 s unused and a running one after
      // 1800 s; each get() restarts the count.
      if ((exited && idle > opts_.exitedIdle) || (!exited && idle > opts_.runningIdle)) {
        victims.push_back(std::move(s));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& v : victims) v->kill();
  joinFinishedPumps();
}

void TermManager::reaper(const Context& ctx) {
  while (!ctx.waitFor(opts_.reapInterval)) reapOnce();
}

void TermManager::startReaper() {
  std::lock_guard lock(reaperMu_);
  if (reaperThread_.joinable() || reaperCtx_.done()) return;
  reaperThread_ = std::thread([this] { reaper(reaperCtx_); });
}

Status TermManager::stop(const Context& deadline) {
  std::vector<std::shared_ptr<TermSession>> victims;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, s] : sessions_) victims.push_back(std::move(s));
    sessions_.clear();
  }
  // Cancelling reaperCtx_ wakes the reaper's wait, so the join below does not last a whole
  // reapInterval.
  reaperCtx_.cancel();
  {
    std::lock_guard lock(reaperMu_);
    if (reaperThread_.joinable()) reaperThread_.join();
  }
  // Hang every shell up first, so their grace periods run side by side.
  for (auto& v : victims) v->kill();
  victims.clear();

  size_t running = 0;
  {
    std::unique_lock lock(pumpsMu_);
    auto allDone = [&] {
      return std::all_of(pumps_.begin(), pumps_.end(), [](const Pump& p) { return p.done; });
    };
    // Waits in 20 ms steps, so a deadline that ends without any notify is still noticed.
    while (!allDone() && !deadline.done()) {
      pumpsCv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    running = size_t(std::count_if(pumps_.begin(), pumps_.end(), [](const Pump& p) { return !p.done; }));
  }
  joinFinishedPumps();
  if (running > 0) {
    return fail(Error(fmt::format("{} terminal session(s) still ending", running), std::string(kErrSessionsBusy)));
  }
  return {};
}

}  // namespace vorna::terminal
