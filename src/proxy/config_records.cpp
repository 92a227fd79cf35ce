/*
 * Converts a Backend to and from its JSON object and declares the proxy's records in config.json.
 * backendToJson writes optional members only when set, while id, name, type, address,
 * strip_prefix, auth_cookies, is_default and enabled are always written. backendFromJson reads
 * each key over the record's current values and stops at the first error. kBackends feeds both
 * functions into a nullable-list codec, so each stored backend goes through them.
 */
#include "proxy/config_records.h"

namespace vorna::proxy {
namespace {

// Returns the failing Status at once; the do/while(0) makes the macro one statement, and it is
// undefined at the end of the file.
#define VORNA_TRY(expr)                      \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

}  // namespace

// Keys are assigned in Backend's member order, and that order is what appears in the file and in
// API replies.
Json backendToJson(const Backend& b) {
  Json j = Json::object();
  if (!b.AuthTokenPath.empty()) j["auth_token_path"] = b.AuthTokenPath;
  if (!b.AuthTokenCookie.empty()) j["auth_token_cookie"] = b.AuthTokenCookie;
  if (!b.AuthTokenJSONPath.empty()) j["auth_token_json_path"] = b.AuthTokenJSONPath;
  if (!b.AuthTokenHeaders.empty()) j["auth_token_headers"] = core::jsonStringArray(b.AuthTokenHeaders);
  if (!b.AuthLogoutPath.empty()) j["auth_logout_path"] = b.AuthLogoutPath;
  if (b.AuthHeaderBridge) j["auth_header_bridge"] = true;
  if (b.BasicAuth) j["basic_auth"] = true;
  if (!b.StripRequestHeaders.empty()) j["strip_request_headers"] = core::jsonStringArray(b.StripRequestHeaders);
  if (b.CookieNamespace) j["cookie_namespace"] = true;
  if (b.AllowIframe) j["allow_iframe"] = true;
  j["id"] = b.ID;
  j["name"] = b.Name;
  j["type"] = b.Type;
  if (!b.Scheme.empty()) j["scheme"] = b.Scheme;
  if (b.SkipTLSVerify) j["skip_tls_verify"] = true;
  j["address"] = b.Address;
  if (!b.BasePath.empty()) j["base_path"] = b.BasePath;
  if (!b.Domains.empty()) j["domains"] = core::jsonStringArray(b.Domains);
  j["strip_prefix"] = b.StripPrefix;
  // An unset list is written as null and an assigned empty one as [], and decoding keeps that
  // difference.
  j["auth_cookies"] = core::nullableListToJson(b.AuthCookies, [](const std::string& s) { return Json(s); });
  j["is_default"] = b.IsDefault;
  j["enabled"] = b.Enabled;
  return j;
}

Status backendFromJson(const Json& j, Backend& b) {
  // The type name is the one the file's error messages have always given.
  VORNA_TRY(core::requireConfigObject(j, "core.Backend"));
  // A null value decodes to no change, leaving every member of b as it was.
  if (j.is_null()) return {};
  // Each read aborts on a wrong type (for example "enabled":"yes"); members read before it have
  // already been written into b.
  VORNA_TRY(readString(j, "auth_token_path", b.AuthTokenPath));
  VORNA_TRY(readString(j, "auth_token_cookie", b.AuthTokenCookie));
  VORNA_TRY(readString(j, "auth_token_json_path", b.AuthTokenJSONPath));
  VORNA_TRY(core::readConfigStringList(j, "auth_token_headers", b.AuthTokenHeaders));
  VORNA_TRY(readString(j, "auth_logout_path", b.AuthLogoutPath));
  VORNA_TRY(readBool(j, "auth_header_bridge", b.AuthHeaderBridge));
  VORNA_TRY(readBool(j, "basic_auth", b.BasicAuth));
  VORNA_TRY(core::readConfigStringList(j, "strip_request_headers", b.StripRequestHeaders));
  VORNA_TRY(readBool(j, "cookie_namespace", b.CookieNamespace));
  VORNA_TRY(readBool(j, "allow_iframe", b.AllowIframe));
  VORNA_TRY(readString(j, "id", b.ID));
  VORNA_TRY(readString(j, "name", b.Name));
  VORNA_TRY(readString(j, "type", b.Type));
  VORNA_TRY(readString(j, "scheme", b.Scheme));
  VORNA_TRY(readBool(j, "skip_tls_verify", b.SkipTLSVerify));
  VORNA_TRY(readString(j, "address", b.Address));
  VORNA_TRY(readString(j, "base_path", b.BasePath));
  VORNA_TRY(core::readConfigStringList(j, "domains", b.Domains));
  VORNA_TRY(readBool(j, "strip_prefix", b.StripPrefix));
  VORNA_TRY(core::readNullableList(j, "auth_cookies", b.AuthCookies, [](const Json& e, std::string& s) {
    return core::configStringElem(e, s, "auth_cookies");
  }));
  VORNA_TRY(readBool(j, "is_default", b.IsDefault));
  VORNA_TRY(readBool(j, "enabled", b.Enabled));
  return {};
}

// The default is a non-null empty list, so a fresh file carries "backends": [] rather than null.
const core::ConfigRecord<core::NullableList<Backend>> kBackends{
    {"backends", 200}, core::nullableListCodec<Backend>(backendToJson, backendFromJson),
    core::NullableList<Backend>(std::vector<Backend>{}, false)};
const core::ConfigRecord<bool> kAllowSwitchEntry{{"allow_switch_entry", 1200}, core::boolCodec(true)};
const core::ConfigRecord<std::string> kRootWebID{{"root_web_id", 1000}, core::stringCodec(true)};

}  // namespace vorna::proxy

#undef VORNA_TRY
