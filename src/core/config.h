// The main configuration records kept in config.json and their JSON form.
//
// The file format follows Go's encoding/json as Vorna has always written it:
// members in declaration order, some members left out when empty, lists that
// were never set written as null, strings with <, > and & escaped, numbers in
// their shortest form. Decoding is lenient (member names matched without
// regard to ASCII case, unknown members ignored) but a value of the wrong type
// fails the whole record.
//
// Thread-safety: plain values; copy freely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::core {

// A list that remembers whether it was ever set: a list that was never set
// (or was read as null) is written as JSON null, a set list as an array,
// possibly empty. Readers treat null like an empty list. A non-empty list is
// always written as an array.
template <class T>
struct NullableList : std::vector<T> {
  using std::vector<T>::vector;
  NullableList() = default;
  NullableList(std::vector<T> v, bool isNull = false) : std::vector<T>(std::move(v)), null(isNull) {}
  // True while the list has never been set.
  bool null = true;

  // Replaces the contents and marks the list as set.
  void assign(std::vector<T> v) {
    static_cast<std::vector<T>&>(*this) = std::move(v);
    null = false;
  }
  bool writesNull() const { return null && this->empty(); }
};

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
  NullableList<std::string> AuthCookies;
  bool IsDefault = false;
  bool Enabled = false;

  bool operator==(const Backend&) const = default;
};

struct ComposeProjectRecord {
  std::string Name;
  std::string ProjectDir;
  std::vector<std::string> ConfigFiles;
  std::string WorkingDir;
  int64_t CreatedUnix = 0;

  bool operator==(const ComposeProjectRecord&) const = default;
};

struct TermFavorite {
  std::string Name;
  std::string Path;
  bool operator==(const TermFavorite&) const = default;
};

struct TermCommand {
  std::string Name;
  std::string Cmd;
  bool Direct = false;
  bool operator==(const TermCommand&) const = default;
};

struct FileFavorite {
  std::string Name;
  std::string Path;
  bool operator==(const FileFavorite&) const = default;
};

// A public share link. The files-and-sharing subsystem owns its fields; until
// it lands the store keeps each record as the JSON object it read, unchanged,
// and reads only the members its own operations need.
struct Share {
  Json raw = Json::object();

  std::string token() const;
  bool useExpire() const;
  int64_t expireAt() const;  // Unix seconds, 0 = no date
  bool operator==(const Share&) const = default;
};

// A hosted static web site, kept like Share as its JSON object.
struct WebSite {
  Json raw = Json::object();

  std::string id() const;
  bool enabled() const;
  std::vector<std::string> domains() const;
  bool operator==(const WebSite&) const = default;
};

// The main configuration. A default-constructed Config is the in-memory
// default before loading: empty backends and compose lists, interval "168".
//
// The members below are the records config.json has always held (their
// operations live with the subsystem that owns each). A subsystem that needs
// a record of its own adds it without touching this file, as a ConfigMember
// (below): such members are kept in `extra` and written after these, in the
// order they were added.
struct Config {
  std::string AdminPassword;  // legacy plain text, read once to migrate it
  NullableList<Backend> Backends{std::vector<Backend>{}, false};
  std::vector<ComposeProjectRecord> ComposeProjects;
  NullableList<TermFavorite> TermFavorites;
  NullableList<TermCommand> TermCommands;
  NullableList<FileFavorite> FileFavorites;
  NullableList<std::string> FileOpenFiles;
  NullableList<Share> Shares;
  NullableList<WebSite> WebSites;
  std::string RootWebID;
  std::string RootWebSelectedID;
  bool AllowSwitchEntry = false;
  std::string AdminBasePath;
  std::string DockerUpdateCheckInterval = "168";
  // Members of other subsystems' records (see ConfigMember), and members of
  // the file that this build does not know, kept as read.
  Json extra = Json::object();

  // The configuration that replaces an unparsable file: lists empty, every
  // other member empty, the interval included.
  static Config empty();
  bool operator==(const Config&) const = default;
};

// A typed record of a subsystem kept in config.json, declared by that
// subsystem:
//
//   inline const core::ConfigMember<std::vector<Tunnel>> kTunnels{"tunnels", encodeTunnels, decodeTunnels};
//   auto list = kTunnels.get(*store.snapshot());
//   store.mutate([&](core::Config& c) { kTunnels.set(c, list); return Status(); });
//
// The name must not be one of Config's own members.
template <class T>
struct ConfigMember {
  std::string name;
  std::function<Json(const T&)> encode;
  // Decodes over the value it is given (the fallback).
  std::function<Status(const Json&, T&)> decode;

  // The member's value; `fallback` when it is absent or does not decode.
  T get(const Config& c, T fallback = T{}) const {
    auto it = c.extra.find(name);
    if (it == c.extra.end()) return fallback;
    T out = fallback;
    if (!decode(*it, out)) return fallback;
    return out;
  }
  bool present(const Config& c) const { return c.extra.contains(name); }
  void set(Config& c, const T& value) const { c.extra[name] = encode(value); }
  void erase(Config& c) const { c.extra.erase(name); }
};

// ---- JSON form ----

Json backendToJson(const Backend& b);
// Decodes `j` over `b` (members absent from `j` keep their value).
Status backendFromJson(const Json& j, Backend& b);
Json composeProjectToJson(const ComposeProjectRecord& r);
Status composeProjectFromJson(const Json& j, ComposeProjectRecord& r);
Json termFavoriteToJson(const TermFavorite& f);
Json termCommandToJson(const TermCommand& c);
Json fileFavoriteToJson(const FileFavorite& f);
Status termFavoriteFromJson(const Json& j, TermFavorite& f);
Status termCommandFromJson(const Json& j, TermCommand& c);
Status fileFavoriteFromJson(const Json& j, FileFavorite& f);
Json configToJson(const Config& c);
Status configFromJson(const Json& j, Config& c);

// Decodes a list member of `obj` over `out`: absent leaves `out`, null makes
// it a never-set list, an array replaces it. `elem` decodes one element over a
// zero value.
template <class T, class F>
Status readNullableList(const Json& obj, std::string_view name, NullableList<T>& out, F elem);

// Two-space indented JSON with <, >, &, U+2028 and U+2029 escaped as \u
// sequences, no trailing newline: the form of Vorna's own JSON files.
std::string marshalIndent(const Json& j);

// Parses a whole file as one JSON value. The error text never quotes the
// file's content (the parser's "last read" token could be part of a secret).
Result<Json> parseFileJSON(std::string_view text);

// A list as JSON: null when never set, else an array of enc(element).
template <class T, class F>
Json nullableListToJson(const NullableList<T>& l, F enc) {
  if (l.writesNull()) return nullptr;
  Json a = Json::array();
  for (const auto& e : l) a.push_back(enc(e));
  return a;
}

// Whole floating-point numbers become integers, recursively (1.0 -> 1), so
// records kept as raw JSON print numbers the way they were meant.
Json shortestNumbers(Json j);

// ---- implementation of the template ----

Error jsonFieldTypeError(const Json& v, std::string_view field, std::string_view want);

template <class T, class F>
Status readNullableList(const Json& obj, std::string_view name, NullableList<T>& out, F elem) {
  const Json* v = findMember(obj, name);
  if (!v) return {};
  if (v->is_null()) {
    out = NullableList<T>();
    return {};
  }
  if (!v->is_array()) return fail(jsonFieldTypeError(*v, name, "array"));
  std::vector<T> tmp;
  tmp.reserve(v->size());
  for (const auto& e : *v) {
    T item{};
    if (auto st = elem(e, item); !st) return st;
    tmp.push_back(std::move(item));
  }
  out.assign(std::move(tmp));
  return {};
}

}  // namespace vorna::core
