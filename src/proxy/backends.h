// Backend records: the rules a backend must meet when it is saved, the TCP
// address and base-path grammar, and the typed operations on the backend list
// of config.json — reads over a snapshot, changes through Store::mutate.
//
// Readers take one snapshot per request and look everything up in it; the
// pointers returned here live as long as that snapshot. Pure functions.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxy/config_records.h"
#include "proxy/hosted_sites.h"
#include "core/store.h"

namespace vorna::proxy {

// Error kinds the backends API maps to statuses.
inline constexpr std::string_view kErrBackendNotFound = "backend not found";  // "后端不存在"
inline constexpr std::string_view kErrInvalidBackend = "invalid backend";     // validation refusals
inline constexpr std::string_view kErrDomainConflict = "domain conflict";     // domain bound elsewhere

// Identifiers that neither a backend nor a hosted web site may take.
bool isReservedRouteID(std::string_view id);
// One or more of A-Z, a-z, 0-9, "_", "-".
bool isValidRouteID(std::string_view id);

// Normalises `b` in place and returns the first rule it breaks (errors carry
// kErrInvalidBackend). Used when saving a backend and before detection.
Status validateBackend(Backend& b);

// "https" when the record's scheme, trimmed, is https in any case; else "http".
std::string backendScheme(const Backend& b);

struct TCPBackendAddress {
  std::string scheme;    // "http", "https" or "" when the text names none
  std::string host;      // host or host:port
  std::string basePath;  // normalised, possibly empty
  bool hasPath = false;  // the text carried a path (which then replaces base_path)
};
Result<TCPBackendAddress> parseTCPBackendAddress(std::string_view address);

// "" for an empty path or "/"; otherwise a clean path beginning with "/" and
// without a trailing slash.
Result<std::string> normalizeBackendBasePath(std::string_view basePath);

// ---- reads over a snapshot ----

// Sorted by id (byte order).
std::vector<Backend> listBackends(const core::Config& c);
const Backend* findBackend(const core::Config& c, std::string_view id);
// The enabled default backend, else the first enabled one.
const Backend* defaultBackend(const core::Config& c);
// A default backend or a root web site is chosen.
bool hasDefaultSite(const core::Config& c);
// Auth cookie names of every backend but `id`, trimmed.
std::set<std::string> allAuthCookieNames(const core::Config& c, std::string_view id);
// "po_<id>__" of every backend with a cookie namespace.
std::vector<std::string> cookieNamespacePrefixes(const core::Config& c);
// The enabled web site named by root_web_id, if any.
std::optional<HostedSite> rootWebSite(const core::Config& c);

// The result of a domain lookup: a matching backend, a matching web site, or
// nothing (the backend points into the snapshot).
struct DomainRouteResult {
  const Backend* backend = nullptr;
  std::optional<HostedSite> site;
};
// The enabled backend (first) or enabled web site bound to a Host value.
DomainRouteResult domainRoute(const core::Config& c, std::string_view host);
// Fails (kErrDomainConflict) when one of `domains` (normalised) is bound to
// another backend or web site.
Status validateDomainConflicts(const core::Config& c, const std::vector<std::string>& domains,
                               std::string_view backendID, std::string_view siteID);

// ---- changes ----

Status upsertBackend(core::Store& store, const Backend& record);
Status deleteBackend(core::Store& store, const std::string& id);
Status setDefaultBackend(core::Store& store, const std::string& id);
Status setBackendEnabled(core::Store& store, const std::string& id, bool enabled);
Status setAllowSwitchEntry(core::Store& store, bool allow);

}  // namespace vorna::proxy
