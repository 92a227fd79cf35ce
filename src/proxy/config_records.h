// The proxy's records in config.json: the backends, whether the entry
// switch is on, and the id of the web site that answers "/" (the root route:
// a root web site and a default backend exclude each other).
//
// Plain values and immutable record declarations; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config.h"

namespace vorna::proxy {

// One reverse-proxy target. Member order is the key order of the file and of
// API replies.
struct Backend {
  std::string AuthTokenPath;
  std::string AuthTokenCookie;
  std::string AuthTokenJSONPath;
  std::vector<std::string> AuthTokenHeaders;
  std::string AuthLogoutPath;
  bool AuthHeaderBridge = false;
  bool BasicAuth = false;
  std::vector<std::string> StripRequestHeaders;
  bool CookieNamespace = false;
  bool AllowIframe = false;
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Scheme;
  bool SkipTLSVerify = false;
  std::string Address;
  std::string BasePath;
  std::vector<std::string> Domains;
  bool StripPrefix = false;
  core::NullableList<std::string> AuthCookies;
  bool IsDefault = false;
  bool Enabled = false;

  bool operator==(const Backend&) const = default;
};

Json backendToJson(const Backend& b);
// Decodes `j` over `b` (members absent from `j` keep their value).
Status backendFromJson(const Json& j, Backend& b);

// `backends`: an empty list (not null) in a fresh file.
extern const core::ConfigRecord<core::NullableList<Backend>> kBackends;
// `allow_switch_entry`: left out while false.
extern const core::ConfigRecord<bool> kAllowSwitchEntry;
// `root_web_id`: the hosted web site that answers "/", left out while empty.
extern const core::ConfigRecord<std::string> kRootWebID;

}  // namespace vorna::proxy
