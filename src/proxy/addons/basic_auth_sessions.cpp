/*
 * Builds the Basic Authorization header and keeps one per session in a TokenStore. Create stores
 * the backend id with the full header under a fresh random id. Get returns the header only when
 * the session is presented for the same backend.
 */
#include "proxy/addons/basic_auth_sessions.h"

#include "base/encoding.h"

namespace vorna::proxy::addons {

std::string basicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user);
  plain.push_back(':');
  plain.append(password);
  // Only the first ":" separates the two parts, so a password may itself hold ":". For example "a"
  // and "b:c" give the 5 bytes "a:b:c".
  return "Basic " + base64Encode(plain);
}

BasicAuthSessionStore::BasicAuthSessionStore(MonoNowFn now, RandomHexFn random)
    : core::TokenStore<BasicAuthSession>(Options{kLifetime, std::move(now), std::move(random), 0}) {}

Result<std::string> BasicAuthSessionStore::Create(std::string_view backendID, std::string_view user,
                                                  std::string_view password) {
  auto id = create(BasicAuthSession{std::string(backendID), basicAuthHeader(user, password)});
  if (!id) return fail(id.error().wrap("create basic auth session"));
  return id;
}

std::string BasicAuthSessionStore::Get(std::string_view id, std::string_view backendID) {
  // This check passed to use() ties a session to the backend that created it.
  auto s = use(id, [&](const BasicAuthSession& v) { return v.backendID == backendID; });
  return s ? s->header : std::string();
}

}  // namespace vorna::proxy::addons
