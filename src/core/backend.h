// Backend records: validation and normalisation applied when a backend is
// saved, the TCP address and base-path grammar, and the scheme helper. The
// Store operations on the backend list are declared in store.h and defined in
// backend.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"

namespace vorna::core {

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

}  // namespace vorna::core
