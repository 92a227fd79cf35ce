#include "proxy/link/takeover_sessions.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"

namespace vorna::proxy::link {

std::string formatConnectedAt(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Json remoteTarget::toJson() const {
  Json j = Json::object();
  j["instance_id"] = InstanceID;
  j["address"] = Address;
  j["admin_path"] = AdminPath;
  j["version"] = Version;
  j["protocol"] = Protocol;
  j["connected_at"] = formatConnectedAt(ConnectedAt);
  return j;
}

remoteSessionStore::remoteSessionStore(MonoNowFn now, bool startSweep) : now_(std::move(now)) {
  if (startSweep) sweep_.start(kSweepInterval, [this] { gc(); });
}

remoteSessionStore::~remoteSessionStore() { sweep_.stop(); }

Result<std::string> remoteSessionStore::Create(std::shared_ptr<const remoteTarget> target, std::string_view clientKey) {
  auto token = randomHex(32);
  if (!token) return fail(token.error());
  std::lock_guard lk(mu_);
  MonoTime now = now_();
  // Bound the entries of one client: drop its expired ones, then its least
  // recently used ones until there is room.
  std::vector<std::unordered_map<std::string, entry>::iterator> mine;
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (it->second.client == clientKey) mine.push_back(it);
  std::sort(mine.begin(), mine.end(), [](auto a, auto b) { return a->second.expires < b->second.expires; });
  size_t keep = mine.size();
  for (auto& it : mine) {
    if (it->second.expires < now || keep >= kMaxPerClient) {
      items_.erase(it);
      keep--;
    }
  }
  items_[*token] = entry{std::move(target), now + kLifetime, std::string(clientKey)};
  return *token;
}

std::shared_ptr<const remoteTarget> remoteSessionStore::Get(std::string_view token) {
  if (token.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto it = items_.find(std::string(token));
  if (it == items_.end()) return nullptr;
  MonoTime now = now_();
  if (it->second.expires < now) {
    items_.erase(it);
    return nullptr;
  }
  it->second.expires = now + kLifetime;
  return it->second.target;
}

void remoteSessionStore::Delete(std::string_view token) {
  if (token.empty()) return;
  std::lock_guard lk(mu_);
  items_.erase(std::string(token));
}

size_t remoteSessionStore::gc() {
  std::lock_guard lk(mu_);
  MonoTime now = now_();
  size_t n = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.expires < now) {
      it = items_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

size_t remoteSessionStore::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace vorna::proxy::link
