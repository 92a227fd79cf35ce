// URL rules and address rules of the icon resolver's four network policies.
//
// Every URL the resolver fetches (target, redirects, candidates, manifests,
// discovery pages) passes the URL rules before a request is made, and every
// address a host name resolves to passes the address rules before a
// connection is made. Both follow the IconNetworkPolicy of the resolution.
// All functions here are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/net_address.h"
#include "base/error.h"

namespace vorna::icons {

// The network policy of one resolution, passed by value.
struct IconNetworkPolicy {
  bool loopbackOnly = false;           // only 127.0.0.1 and ::1
  bool allowLocal = false;             // loopback, private and link-local addresses
  bool allowPublicTargets = false;     // with allowLocal: public addresses as well
  bool allowPublicCandidates = false;  // candidates on public hosts go through the public client
  bool insecureTLS = false;            // certificates are not verified
  bool strictLocalTLS = false;         // with allowLocal: verify unless insecureTLS
  std::string dialAddress;             // "host:port" every connection to hostHeader goes to
  std::string hostHeader;              // the host name served at dialAddress

  // A short stable text naming the policy and its endpoint; part of every
  // key that must not be shared between policies or endpoints.
  std::string keyTag() const;
  // Whether certificates are verified by a client of this policy.
  bool verifyTLS() const;
};

// An IP address as 16 bytes; IPv4 (and IPv4-mapped IPv6) is held as v4.
using IconIP = IPAddress;

bool isLocalIconIP(const IconIP& ip);
bool isPublicIconIP(const IconIP& ip);
bool iconPolicyAllowsIP(const IconIP& ip, const IconNetworkPolicy& policy);

struct NormalizedIconURL {
  std::string text;  // the normalised URL written back as text
  boost::urls::url url;
};

Result<NormalizedIconURL> normalizeIconURL(std::string_view raw, const IconNetworkPolicy& policy);
// The same checks; used for every redirect hop.
Result<boost::urls::url> validateIconURLPolicy(std::string_view raw, const IconNetworkPolicy& policy);
Status validateIconHost(std::string_view host, const IconNetworkPolicy& policy);
// Host part of a URL: brackets removed first; IPv6 gets brackets back.
std::string formatURLHost(std::string_view host, std::string_view port);

// Under the local-and-public policy, once an answer came from a public
// address, the rest of the exchange may reach public addresses only.
inline constexpr const char* kIconPublicToLocalRedirect = "redirect from a public address to a local address is not allowed";

// Redirect rule shared by every client: `requestsSoFar` requests were made in
// the exchange before following to `target`.
Status checkIconRedirect(const IconNetworkPolicy& policy, int requestsSoFar, std::string_view target);

// The dial-time address test for one resolved (or literal) address.
// Returns the refusal message, or nothing when the address may be dialled.
std::optional<std::string> iconDialRefusal(const IconNetworkPolicy& policy, const IconIP& ip);
// The message when a host name gave no address that the policy allows.
std::string iconNoAllowedAddressMessage(const IconNetworkPolicy& policy);

// Name resolution: host name to addresses in the resolver's order.
using IconHostResolver = std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)>;
// The system resolver (getaddrinfo).
IconHostResolver systemIconHostResolver();

// Guarded dial plan: for a host (name or literal, brackets allowed), the
// addresses to dial in order, or the policy's refusal. Host names are
// resolved with `resolve` except under the loopback-only policy.
Result<std::vector<std::string>> iconDialAddresses(const Context& ctx, const IconNetworkPolicy& policy,
                                                   std::string_view host, const IconHostResolver& resolve);

// Host name of a parsed URL without brackets, lower-cased.
std::string iconURLHostName(const boost::urls::url_view& u);

}  // namespace vorna::icons
