#include "core/config.h"

#include <cmath>

#include "base/strings.h"

namespace vorna::core {

Error jsonFieldTypeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", jsonTypeName(v), field, want));
}

namespace {

// Elements of a list of strings: null reads as "", anything but a string fails.
Status stringElem(const Json& e, std::string& out, std::string_view field) {
  if (e.is_null()) return {};
  if (!e.is_string()) return fail(jsonFieldTypeError(e, field, "string"));
  out = e.get<std::string>();
  return {};
}

Status readPlainList(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = findMember(obj, name);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return fail(jsonFieldTypeError(*v, name, "[]string"));
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    std::string s;
    if (auto st = stringElem(e, s, name); !st) return st;
    tmp.push_back(std::move(s));
  }
  out = std::move(tmp);
  return {};
}

Status requireObject(const Json& j, std::string_view what) {
  if (j.is_null() || j.is_object()) return {};
  return fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonTypeName(j), what)));
}

Json stringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T, class F>
Json nullableArray(const NullableList<T>& l, F enc) {
  return nullableListToJson(l, enc);
}

// Config's own member names; decoding matches them without regard to case.
bool isConfigOwnMember(std::string_view name) {
  static const char* const kOwn[] = {"admin_password", "backends", "compose_projects", "term_favorites",
                                     "term_commands", "file_favorites", "file_open_files", "shares",
                                     "web_sites", "root_web_id", "root_web_selected_id", "allow_switch_entry",
                                     "admin_base_path", "docker_update_check_interval"};
  for (const char* k : kOwn)
    if (equalFold(name, k)) return true;
  return false;
}

#define VORNA_TRY(expr)              \
  do {                               \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

}  // namespace

// ---- Share / WebSite accessors ----

std::string Share::token() const {
  std::string s;
  (void)readString(raw, "token", s);
  return s;
}

bool Share::useExpire() const {
  bool b = false;
  (void)readBool(raw, "use_expire", b);
  return b;
}

int64_t Share::expireAt() const {
  int64_t v = 0;
  (void)readInt64(raw, "expire_at", v);
  return v;
}

std::string WebSite::id() const {
  std::string s;
  (void)readString(raw, "id", s);
  return s;
}

bool WebSite::enabled() const {
  bool b = false;
  (void)readBool(raw, "enabled", b);
  return b;
}

std::vector<std::string> WebSite::domains() const {
  std::vector<std::string> v;
  (void)readStringList(raw, "domains", v);
  return v;
}

Config Config::empty() {
  Config c;
  c.DockerUpdateCheckInterval.clear();
  c.Backends = NullableList<Backend>(std::vector<Backend>{}, false);
  return c;
}

// ---- encoding ----

Json backendToJson(const Backend& b) {
  Json j = Json::object();
  if (!b.AuthTokenPath.empty()) j["auth_token_path"] = b.AuthTokenPath;
  if (!b.AuthTokenCookie.empty()) j["auth_token_cookie"] = b.AuthTokenCookie;
  if (!b.AuthTokenJSONPath.empty()) j["auth_token_json_path"] = b.AuthTokenJSONPath;
  if (!b.AuthTokenHeaders.empty()) j["auth_token_headers"] = stringArray(b.AuthTokenHeaders);
  if (!b.AuthLogoutPath.empty()) j["auth_logout_path"] = b.AuthLogoutPath;
  if (b.AuthHeaderBridge) j["auth_header_bridge"] = true;
  if (b.BasicAuth) j["basic_auth"] = true;
  if (!b.StripRequestHeaders.empty()) j["strip_request_headers"] = stringArray(b.StripRequestHeaders);
  if (b.CookieNamespace) j["cookie_namespace"] = true;
  if (b.AllowIframe) j["allow_iframe"] = true;
  j["id"] = b.ID;
  j["name"] = b.Name;
  j["type"] = b.Type;
  if (!b.Scheme.empty()) j["scheme"] = b.Scheme;
  if (b.SkipTLSVerify) j["skip_tls_verify"] = true;
  j["address"] = b.Address;
  if (!b.BasePath.empty()) j["base_path"] = b.BasePath;
  if (!b.Domains.empty()) j["domains"] = stringArray(b.Domains);
  j["strip_prefix"] = b.StripPrefix;
  j["auth_cookies"] = nullableArray(b.AuthCookies, [](const std::string& s) { return Json(s); });
  j["is_default"] = b.IsDefault;
  j["enabled"] = b.Enabled;
  return j;
}

Status backendFromJson(const Json& j, Backend& b) {
  VORNA_TRY(requireObject(j, "core.Backend"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "auth_token_path", b.AuthTokenPath));
  VORNA_TRY(readString(j, "auth_token_cookie", b.AuthTokenCookie));
  VORNA_TRY(readString(j, "auth_token_json_path", b.AuthTokenJSONPath));
  VORNA_TRY(readPlainList(j, "auth_token_headers", b.AuthTokenHeaders));
  VORNA_TRY(readString(j, "auth_logout_path", b.AuthLogoutPath));
  VORNA_TRY(readBool(j, "auth_header_bridge", b.AuthHeaderBridge));
  VORNA_TRY(readBool(j, "basic_auth", b.BasicAuth));
  VORNA_TRY(readPlainList(j, "strip_request_headers", b.StripRequestHeaders));
  VORNA_TRY(readBool(j, "cookie_namespace", b.CookieNamespace));
  VORNA_TRY(readBool(j, "allow_iframe", b.AllowIframe));
  VORNA_TRY(readString(j, "id", b.ID));
  VORNA_TRY(readString(j, "name", b.Name));
  VORNA_TRY(readString(j, "type", b.Type));
  VORNA_TRY(readString(j, "scheme", b.Scheme));
  VORNA_TRY(readBool(j, "skip_tls_verify", b.SkipTLSVerify));
  VORNA_TRY(readString(j, "address", b.Address));
  VORNA_TRY(readString(j, "base_path", b.BasePath));
  VORNA_TRY(readPlainList(j, "domains", b.Domains));
  VORNA_TRY(readBool(j, "strip_prefix", b.StripPrefix));
  VORNA_TRY(readNullableList(j, "auth_cookies", b.AuthCookies,
                             [](const Json& e, std::string& s) { return stringElem(e, s, "auth_cookies"); }));
  VORNA_TRY(readBool(j, "is_default", b.IsDefault));
  VORNA_TRY(readBool(j, "enabled", b.Enabled));
  return {};
}

Json composeProjectToJson(const ComposeProjectRecord& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  if (!r.ProjectDir.empty()) j["project_dir"] = r.ProjectDir;
  if (!r.ConfigFiles.empty()) j["config_files"] = stringArray(r.ConfigFiles);
  if (!r.WorkingDir.empty()) j["working_dir"] = r.WorkingDir;
  if (r.CreatedUnix != 0) j["created_unix"] = r.CreatedUnix;
  return j;
}

Status composeProjectFromJson(const Json& j, ComposeProjectRecord& r) {
  VORNA_TRY(requireObject(j, "core.ComposeProjectRecord"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "name", r.Name));
  VORNA_TRY(readString(j, "project_dir", r.ProjectDir));
  VORNA_TRY(readPlainList(j, "config_files", r.ConfigFiles));
  VORNA_TRY(readString(j, "working_dir", r.WorkingDir));
  VORNA_TRY(readInt64(j, "created_unix", r.CreatedUnix));
  return {};
}

Json termFavoriteToJson(const TermFavorite& f) { return Json{{"name", f.Name}, {"path", f.Path}}; }
Json termCommandToJson(const TermCommand& c) { return Json{{"name", c.Name}, {"cmd", c.Cmd}, {"direct", c.Direct}}; }
Json fileFavoriteToJson(const FileFavorite& f) { return Json{{"name", f.Name}, {"path", f.Path}}; }

Status termFavoriteFromJson(const Json& j, TermFavorite& f) {
  VORNA_TRY(requireObject(j, "core.TermFavorite"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "name", f.Name));
  VORNA_TRY(readString(j, "path", f.Path));
  return {};
}

Status termCommandFromJson(const Json& j, TermCommand& c) {
  VORNA_TRY(requireObject(j, "core.TermCommand"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "name", c.Name));
  VORNA_TRY(readString(j, "cmd", c.Cmd));
  VORNA_TRY(readBool(j, "direct", c.Direct));
  return {};
}

Status fileFavoriteFromJson(const Json& j, FileFavorite& f) {
  VORNA_TRY(requireObject(j, "core.FileFavorite"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "name", f.Name));
  VORNA_TRY(readString(j, "path", f.Path));
  return {};
}

Json configToJson(const Config& c) {
  Json j = Json::object();
  if (!c.AdminPassword.empty()) j["admin_password"] = c.AdminPassword;
  j["backends"] = nullableArray(c.Backends, backendToJson);
  if (!c.ComposeProjects.empty()) {
    Json a = Json::array();
    for (const auto& r : c.ComposeProjects) a.push_back(composeProjectToJson(r));
    j["compose_projects"] = std::move(a);
  }
  j["term_favorites"] = nullableArray(c.TermFavorites, termFavoriteToJson);
  j["term_commands"] = nullableArray(c.TermCommands, termCommandToJson);
  j["file_favorites"] = nullableArray(c.FileFavorites, fileFavoriteToJson);
  j["file_open_files"] = nullableArray(c.FileOpenFiles, [](const std::string& s) { return Json(s); });
  j["shares"] = nullableArray(c.Shares, [](const Share& s) { return s.raw; });
  j["web_sites"] = nullableArray(c.WebSites, [](const WebSite& w) { return w.raw; });
  if (!c.RootWebID.empty()) j["root_web_id"] = c.RootWebID;
  if (!c.RootWebSelectedID.empty()) j["root_web_selected_id"] = c.RootWebSelectedID;
  if (c.AllowSwitchEntry) j["allow_switch_entry"] = true;
  if (!c.AdminBasePath.empty()) j["admin_base_path"] = c.AdminBasePath;
  if (!c.DockerUpdateCheckInterval.empty()) j["docker_update_check_interval"] = c.DockerUpdateCheckInterval;
  for (auto it = c.extra.begin(); it != c.extra.end(); ++it) j[it.key()] = it.value();
  return j;
}

Status configFromJson(const Json& j, Config& c) {
  VORNA_TRY(requireObject(j, "core.Config"));
  if (j.is_null()) return {};
  VORNA_TRY(readString(j, "admin_password", c.AdminPassword));
  VORNA_TRY(readNullableList(j, "backends", c.Backends, backendFromJson));
  {
    const Json* v = findMember(j, "compose_projects");
    if (v && v->is_null()) {
      c.ComposeProjects.clear();
    } else if (v) {
      if (!v->is_array()) return fail(jsonFieldTypeError(*v, "compose_projects", "[]core.ComposeProjectRecord"));
      std::vector<ComposeProjectRecord> tmp;
      for (const auto& e : *v) {
        ComposeProjectRecord r;
        VORNA_TRY(composeProjectFromJson(e, r));
        tmp.push_back(std::move(r));
      }
      c.ComposeProjects = std::move(tmp);
    }
  }
  VORNA_TRY(readNullableList(j, "term_favorites", c.TermFavorites, termFavoriteFromJson));
  VORNA_TRY(readNullableList(j, "term_commands", c.TermCommands, termCommandFromJson));
  VORNA_TRY(readNullableList(j, "file_favorites", c.FileFavorites, fileFavoriteFromJson));
  VORNA_TRY(readNullableList(j, "file_open_files", c.FileOpenFiles,
                             [](const Json& e, std::string& s) { return stringElem(e, s, "file_open_files"); }));
  VORNA_TRY(readNullableList(j, "shares", c.Shares, [](const Json& e, Share& s) -> Status {
    if (e.is_null()) return {};
    if (!e.is_object()) return fail(jsonFieldTypeError(e, "shares", "core.Share"));
    s.raw = shortestNumbers(e);
    return {};
  }));
  VORNA_TRY(readNullableList(j, "web_sites", c.WebSites, [](const Json& e, WebSite& w) -> Status {
    if (e.is_null()) return {};
    if (!e.is_object()) return fail(jsonFieldTypeError(e, "web_sites", "core.WebSite"));
    w.raw = shortestNumbers(e);
    return {};
  }));
  VORNA_TRY(readString(j, "root_web_id", c.RootWebID));
  VORNA_TRY(readString(j, "root_web_selected_id", c.RootWebSelectedID));
  VORNA_TRY(readBool(j, "allow_switch_entry", c.AllowSwitchEntry));
  VORNA_TRY(readString(j, "admin_base_path", c.AdminBasePath));
  VORNA_TRY(readString(j, "docker_update_check_interval", c.DockerUpdateCheckInterval));
  c.extra = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!isConfigOwnMember(it.key())) c.extra[it.key()] = it.value();
  return {};
}

std::string marshalIndent(const Json& j) { return dumpIndentHTMLSafe(j); }

Result<Json> parseFileJSON(std::string_view text) {
  auto j = parseJSON(text);
  if (j) return j;
  std::string msg = j.error().message();
  const std::string marker = "; last read: ";
  if (auto at = msg.find(marker); at != std::string::npos) {
    auto next = msg.find("; expected", at + marker.size());
    msg.erase(at, next == std::string::npos ? std::string::npos : next - at);
  }
  return fail(msg);
}

Json shortestNumbers(Json j) {
  if (j.is_number_float()) return jsonNumber(j.get<double>());
  if (j.is_array() || j.is_object()) {
    for (auto& v : j) v = shortestNumbers(std::move(v));
  }
  return j;
}

}  // namespace vorna::core

#undef VORNA_TRY
