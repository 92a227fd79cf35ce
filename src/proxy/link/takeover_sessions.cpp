/*
 * Turns a linked peer's public fields into JSON and sets up the token store that keeps takeover
 * sessions.
 */
#include "proxy/link/takeover_sessions.h"

#include "base/time_format.h"

namespace vorna::proxy::link {

std::string formatConnectedAt(WallTime t) { return formatRFC3339(t, TimeZoneForm::kLocal, true); }

Json RemoteTarget::toJson() const {
  Json j = Json::object();
  j["instance_id"] = InstanceID;
  j["address"] = Address;
  j["admin_path"] = AdminPath;
  j["version"] = Version;
  j["protocol"] = Protocol;
  j["connected_at"] = formatConnectedAt(ConnectedAt);
  return j;
}

// Entries live kLifetime (604800 s, seven days), and each client key holds at most kMaxPerClient
// (8) sessions.
RemoteSessionStore::RemoteSessionStore(MonoNowFn now)
    : core::TokenStore<std::shared_ptr<const RemoteTarget>>(Options{kLifetime, std::move(now), {}, kMaxPerClient}) {}

}  // namespace vorna::proxy::link
