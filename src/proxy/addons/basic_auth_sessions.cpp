#include "proxy/addons/basic_auth_sessions.h"

#include "base/random.h"
#include "proxy/addons/base64.h"

namespace vorna::proxy::addons {

std::string basicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user);
  plain.push_back(':');
  plain.append(password);
  return "Basic " + base64StdEncode(plain);
}

basicAuthSessionStore::basicAuthSessionStore(MonoNowFn now, bool startSweep, RandomHexFn random)
    : now_(std::move(now)), random_(random ? std::move(random) : RandomHexFn(randomHex)) {
  if (startSweep) sweep_.start(kSweepInterval, [this] { gc(); });
}

Result<std::string> basicAuthSessionStore::Create(std::string_view backendID, std::string_view user,
                                                 std::string_view password) {
  auto id = random_(32);
  if (!id) return fail(id.error().wrap("create basic auth session"));
  basicAuthSession s{std::string(backendID), basicAuthHeader(user, password), now_() + kLifetime};
  std::lock_guard lk(mu_);
  sessions_[*id] = std::move(s);
  return *id;
}

std::string basicAuthSessionStore::Get(std::string_view id, std::string_view backendID) {
  if (id.empty()) return {};
  const MonoTime now = now_();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return {};
  if (it->second.backendID != backendID || now > it->second.expires) {
    sessions_.erase(it);
    return {};
  }
  it->second.expires = now + kLifetime;
  return it->second.header;
}

void basicAuthSessionStore::Delete(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  sessions_.erase(std::string(id));
}

size_t basicAuthSessionStore::gc() {
  const MonoTime now = now_();
  std::lock_guard lk(mu_);
  return std::erase_if(sessions_, [&](const auto& kv) { return now > kv.second.expires; });
}

size_t basicAuthSessionStore::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace vorna::proxy::addons
