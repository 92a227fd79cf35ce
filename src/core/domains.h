// Domain names bound to backends and hosted web sites: the normal form they
// are stored in and the normal form of a request's Host. (The conflict check
// and the lookup over the configuration belong to the subsystem that keeps
// those records.)
//
// Stored form: a lower-case ASCII host name (internationalised labels as
// "xn--" + Punycode), or an IP address literal in lower case without
// brackets; never a port, scheme, path or trailing dot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::core {

// Normalises every entry; blank entries and later duplicates are dropped.
// An invalid entry fails with "第 N 个绑定域名无效: <reason>".
Result<std::vector<std::string>> normalizeDomains(const std::vector<std::string>& entries);
// One entry as typed by the administrator ("" for a blank entry).
Result<std::string> normalizeConfiguredDomain(std::string_view entry);
// A Host header value (port ignored); nullopt when it is not a usable name.
std::optional<std::string> normalizeRequestHost(std::string_view host);
// Lower-cases (full Unicode) and converts every non-ASCII label to its
// "xn--" Punycode form, checking each label.
Result<std::string> encodeDomainName(std::string_view name);
Status validateASCIIDomainLabel(std::string_view label);
// RFC 3492 encoding of one label, without the "xn--" prefix.
Result<std::string> punycodeEncode(std::string_view label);

// Unicode lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string unicodeToLower(std::string_view s);

}  // namespace vorna::core
