// The guarded icon clients over the program's outbound HTTP client (made by
// newGuardedIconClientFactory, resolver.h), and what they remember about the
// addresses they dialled.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "icons/url_policy.h"

namespace vorna::icons {

// For each host and port a client dialled: whether any address approved for
// it was public. A hop answered over a pooled connection makes no new dial,
// and this is how the client still knows where the answer may have come
// from. Bounded: beyond kCapacity entries the oldest are forgotten, and a
// forgotten host counts as possibly public. Thread-safe.
class IconAddressLedger {
 public:
  static constexpr size_t kCapacity = 4096;
  using Clock = std::chrono::steady_clock;

  void record(std::string_view host, int port, bool isPublic, Clock::time_point now = Clock::now());
  // nullopt when the host and port are not (or no longer) known.
  std::optional<bool> mayBePublic(std::string_view host, int port) const;
  size_t size() const;

 private:
  struct Entry {
    bool isPublic = false;
    Clock::time_point last;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Whether the answer to `url`, sent by a client of `policy` whose dials are
// in `ledger`, may have come from a public address. An IP literal answers
// for itself; the endpoint's host name for its dial address; any other name
// from the ledger. What cannot be told counts as public.
bool iconAnswerMayBePublic(const IconNetworkPolicy& policy, const IconAddressLedger& ledger, std::string_view url);

}  // namespace vorna::icons
