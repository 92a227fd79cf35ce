// One-time tickets for the terminal's WebSocket: the window asks for one
// through an authenticated call just before it connects, so a handshake that
// arrives without the session cookie can still prove who opened it. A ticket
// stands for one administrator session, works for one handshake within 60
// seconds, and only while that session lasts (the caller checks that).
//
// Thread-safe: one lock around the map. The number of live tickets is
// bounded: creating one beyond the bound drops the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mono_clock.h"

namespace vorna::terminal {

inline constexpr std::chrono::seconds kTicketLifetime{60};
inline constexpr size_t kMaxTickets = 4096;

class WsTicketStore {
 public:
  explicit WsTicketStore(MonoNowFn now = steadyNow()) : now_(std::move(now)) {}

  // A new ticket (64 lower-case hex digits) for the trimmed session token.
  // Fails on an empty token or when the random source fails. Expired
  // tickets are dropped first.
  Result<std::string> create(std::string_view sessionToken);
  // The session token of a ticket, which is deleted whether or not it has
  // expired; nullopt for an unknown, empty or expired ticket.
  std::optional<std::string> consume(std::string_view raw);
  size_t size() const;

 private:
  struct Ticket {
    std::string sessionToken;
    MonoTime expires;
  };
  MonoNowFn now_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

}  // namespace vorna::terminal
