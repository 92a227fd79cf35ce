// Small pieces the views share: a section head, nullable figures, the cache
// rule.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/mono_clock.h"

namespace vorna::system {

// {"available": …, "reason": …}; the reason is left out when empty.
inline Json section(bool available, const std::string& reason) {
  Json j = Json::object();
  j["available"] = available;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

// The cache rule: a value younger than its lifetime is served as it is.
inline bool cacheFresh(MonoTime at, MonoTime now, std::chrono::milliseconds ttl) {
  return at != MonoTime{} && now - at < ttl;
}

template <class T>
Json optJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace vorna::system
