/*
 * Keeps one-time tickets in a map keyed by the ticket text, guarded by one mutex. create draws a
 * random ticket, purges expired entries, evicts while at the bound, then stores the token and its
 * expiry. consume erases any entry it finds and returns the token only if it has not yet expired.
 */
#include "terminal/ws_tickets.h"

#include "base/random.h"
#include "base/strings.h"

namespace vorna::terminal {

Result<std::string> WsTicketStore::create(std::string_view sessionToken) {
  std::string token(trimSpace(sessionToken));
  if (token.empty()) return fail("session token is empty");
  auto ticket = randomHex(32);
  if (!ticket) return fail(ticket.error());
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expires < now; });
  // Every ticket gets the same lifetime, so the earliest expiry is the oldest ticket; each
  // eviction is a linear scan.
  while (tickets_.size() >= kMaxTickets) {
    auto oldest = tickets_.begin();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    tickets_.erase(oldest);
  }
  tickets_[*ticket] = Ticket{std::move(token), now + kTicketLifetime};
  return *ticket;
}

std::optional<std::string> WsTicketStore::consume(std::string_view raw) {
  std::string ticket = trimSpace(raw);
  if (ticket.empty()) return std::nullopt;
  MonoTime now = now_();
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = std::move(it->second);
  tickets_.erase(it);
  // A ticket is still accepted at exactly its expiry time, because the test is strictly
  // greater-than.
  if (now > t.expires) return std::nullopt;
  return std::move(t.sessionToken);
}

size_t WsTicketStore::size() const {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

}  // namespace vorna::terminal
