// BasicAuthSessionStore: the server-side sessions of the Basic-login add-on.
// After a successful login the credentials of one backend are kept here, as
// the complete Authorization header, and the browser only gets the session
// id. Sessions live in memory only (never on disk, never in the log), seven
// days from their creation or last use, and are lost when the program ends.
//
// Thread-safe (see core::TokenStore); swept by the host's hourly sweeper.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mono_clock.h"
#include "core/token_store.h"

namespace vorna::proxy::addons {

struct BasicAuthSession {
  std::string backendID;
  std::string header;  // "Basic " + base64(user ":" password)
};

// The complete Basic Authorization header for a user name and password.
std::string basicAuthHeader(std::string_view user, std::string_view password);

class BasicAuthSessionStore : public core::TokenStore<BasicAuthSession> {
 public:
  static constexpr std::chrono::seconds kLifetime{604800};

  explicit BasicAuthSessionStore(MonoNowFn now = steadyNow(), RandomHexFn random = {});

  // A new session for the backend; the id is 64 lower-case hex digits. Fails
  // only when the random source fails, and then stores nothing.
  Result<std::string> Create(std::string_view backendID, std::string_view user, std::string_view password);
  // The stored header of a live session of this backend ("" otherwise); its
  // expiry moves to now + 7 days. A session presented for another backend, or
  // found expired, is deleted.
  std::string Get(std::string_view id, std::string_view backendID);
  // Forgets the session; an empty or unknown id is ignored.
  void Delete(std::string_view id) { remove(id); }
};

}  // namespace vorna::proxy::addons
