// basicAuthSessionStore: the server-side sessions of the Basic-login add-on.
// After a successful login the credentials of one backend are kept here, as
// the complete Authorization header, and the browser only gets the session
// id. Sessions live in memory only (never on disk, never in the log) and are
// lost when the program ends.
//
// Thread-safety: every operation takes the store's lock for one map
// operation; safe from any thread. The hourly sweep runs on a background task
// owned by the store and stops when the store is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mono_clock.h"
#include "base/periodic_task.h"

namespace vorna::proxy::addons {

struct basicAuthSession {
  std::string backendID;
  std::string header;  // "Basic " + base64(user ":" password)
  MonoTime expires;
};

// The complete Basic Authorization header for a user name and password.
std::string basicAuthHeader(std::string_view user, std::string_view password);

class basicAuthSessionStore {
 public:
  // A session lives 7 days from its creation or its last successful use.
  static constexpr std::chrono::seconds kLifetime{604800};
  static constexpr std::chrono::hours kSweepInterval{1};
  // n random bytes as 2n lower-case hex digits (tests inject failures).
  using RandomHexFn = std::function<Result<std::string>(size_t)>;

  // `startSweep` false leaves the hourly sweep off (tests call gc()).
  explicit basicAuthSessionStore(MonoNowFn now = steadyNow(), bool startSweep = true, RandomHexFn random = {});
  basicAuthSessionStore(const basicAuthSessionStore&) = delete;
  basicAuthSessionStore& operator=(const basicAuthSessionStore&) = delete;

  // A new session for the backend; the id is 64 lower-case hex digits. Fails
  // only when the random source fails, and then stores nothing.
  Result<std::string> Create(std::string_view backendID, std::string_view user, std::string_view password);
  // The stored header of a live session of this backend ("" otherwise); its
  // expiry moves to now + 7 days. A session presented for another backend, or
  // found expired, is deleted.
  std::string Get(std::string_view id, std::string_view backendID);
  // Forgets the session; an empty or unknown id is ignored.
  void Delete(std::string_view id);
  // Deletes every expired session; returns how many.
  size_t gc();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, basicAuthSession> sessions_;
  MonoNowFn now_;
  RandomHexFn random_;
  PeriodicTask sweep_;  // last: stops before the members it uses go away
};

}  // namespace vorna::proxy::addons
