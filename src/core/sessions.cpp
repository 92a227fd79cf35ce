/*
 * Stores admin session tokens with a fixed lifetime; DeleteAllExcept drops every token but keep,
 * or all when keep is empty.
 */
#include "core/sessions.h"

#include "base/random.h"

namespace vorna::core {

SessionStore::SessionStore(MonoNowFn now) : TokenStore<std::string>(Options{kLifetime, std::move(now), {}, 0}) {}

size_t SessionStore::DeleteAllExcept(std::string_view keep) {
  return removeIf([&](std::string_view token, const std::string&) {
    return keep.empty() || !constantTimeEqual(token, keep);
  });
}

}  // namespace vorna::core
