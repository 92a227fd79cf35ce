#include "core/sessions.h"

#include <mutex>

#include "base/random.h"

namespace vorna::core {

SessionStore::SessionStore(MonoNowFn now, bool startSweep) : now_(std::move(now)) {
  if (startSweep) {
    sweep_.start(std::chrono::duration_cast<std::chrono::milliseconds>(kSweepInterval), [this] { gc(); });
  }
}

SessionStore::~SessionStore() { sweep_.stop(); }

Result<std::string> SessionStore::CreateKind(std::string_view kind) {
  auto token = randomHex(32);
  if (!token) return fail(token.error().wrap("create session token"));
  MonoTime expires = now_() + kLifetime;
  std::lock_guard lk(mu_);
  sessions_[*token] = session{expires, std::string(kind)};
  return *token;
}

bool SessionStore::Valid(std::string_view token) {
  if (token.empty()) return false;
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return false;
  if (now > it->second.expires) {
    sessions_.erase(it);
    return false;
  }
  it->second.expires = now + kLifetime;
  return true;
}

void SessionStore::Delete(std::string_view token) {
  if (token.empty()) return;
  std::lock_guard lk(mu_);
  sessions_.erase(std::string(token));
}

size_t SessionStore::DeleteAllExcept(std::string_view keep) {
  std::lock_guard lk(mu_);
  size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!keep.empty() && constantTimeEqual(it->first, keep)) {
      ++it;
    } else {
      it = sessions_.erase(it);
      removed++;
    }
  }
  return removed;
}

size_t SessionStore::gc() {
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  return std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < now; });
}

size_t SessionStore::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::optional<std::string> SessionStore::kindOf(std::string_view token) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.kind;
}

std::unique_ptr<SessionStore> NewSessionStore(MonoNowFn now) {
  return std::make_unique<SessionStore>(std::move(now), true);
}

}  // namespace vorna::core
