// The peer side of the link protocol: another instance logs in here with this
// instance's administrator password and then uses the issued link token as a
// bearer token for the whole admin API.
//
//   POST <admin>/api/link/login    {password, client_name, client_version}
//   POST <admin>/api/link/logout   Authorization: Bearer <token>
//   GET  <admin>/api/link/session  Authorization: Bearer <token>
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/host.h"

namespace vorna::proxy::link {

inline constexpr int kLinkProtocol = 1;
inline constexpr int64_t kLinkTokenLifetimeSeconds = 604800;
inline constexpr size_t kLinkBodyLimit = 4096;

// The product token of every request this instance sends to a peer.
std::string remoteUserAgent();

// A cleaned, shortened label for log lines: trimmed, control characters
// (C0, DEL, C1) dropped, cut once it holds 64 bytes or more.
std::string linkClientLabel(std::string_view text);

// Strict decoding of a small JSON request body: at most kLinkBodyLimit bytes,
// the first JSON value read (an object, or null for an empty one), members
// only from `known` (names matched without regard to case, as the usual JSON
// decoders do), string members only.
Result<Json> decodeLinkBody(http::Request& r, std::initializer_list<std::string_view> known);

void handleLinkLogin(core::Host& s, http::ResponseWriter& w, http::Request& r);
void handleLinkLogout(core::Host& s, http::ResponseWriter& w, http::Request& r);
void handleLinkSession(core::Host& s, http::ResponseWriter& w, http::Request& r);

}  // namespace vorna::proxy::link
