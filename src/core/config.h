// Vorna's config.json: the Config snapshot, the records subsystems keep in
// it, and its JSON form.
//
// The file format follows Go's encoding/json as Vorna has always written it:
// members in a fixed order, some members left out when empty, lists that
// were never set written as null, strings with <, > and & escaped, numbers in
// their shortest form. Decoding is lenient (member names matched without
// regard to ASCII case, unknown members ignored) but a value of the wrong type
// fails the whole file.
//
// Each top-level member belongs to one owner. Core owns `admin_password` and
// `admin_base_path`; every other member is a ConfigRecord (below) declared by
// the subsystem that owns it, registered when the program starts, and placed
// in the file by its rank. Core never names a subsystem's record.
//
// Thread-safety: Config is a plain value; copy freely. Records are immutable
// after start-up.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

class ConfigRecordBase;

// The main configuration. A default-constructed Config is the in-memory
// default before loading: every record at its initial value.
struct Config {
  std::string AdminPassword;  // legacy plain text, read once to migrate it
  std::string AdminBasePath;
  // Members of other subsystems' records declared as ConfigMember (below),
  // and members of the file that this build does not know, kept as read.
  Json extra = Json::object();

  // The configuration that replaces an unparsable file: every record at its
  // value after a reset.
  static Config empty();
  bool operator==(const Config& o) const;

 private:
  friend class ConfigRecordBase;
  template <class T>
  friend class ConfigRecord;
  // The values of the registered records by slot; an empty slot holds the
  // record's initial value.
  std::vector<std::any> values_;
};

// How one record is kept in the file. `write` adds the record's member to
// the file object (or leaves it out); `read` decodes the member named `key`
// of the file object over `out` (absent: `out` unchanged), with the same
// lenient rules as the rest of the file.
template <class T>
struct ConfigCodec {
  std::function<void(const T& value, Json& file, std::string_view key)> write;
  std::function<Status(const Json& file, std::string_view key, T& out)> read;
};

// Where a record sits in config.json: its member name and its rank (members
// are written in rank order, records this build does not know after them).
struct ConfigKey {
  std::string_view key;
  int rank = 0;
};

// The type-independent part of a record; see ConfigRecord.
class ConfigRecordBase {
 public:
  ConfigRecordBase(const ConfigRecordBase&) = delete;
  ConfigRecordBase& operator=(const ConfigRecordBase&) = delete;

  std::string_view key() const { return key_; }
  int rank() const { return rank_; }

  // Every record of this program in rank order (core's own included).
  static const std::vector<const ConfigRecordBase*>& all();

  virtual void write(const Config& c, Json& file) const = 0;
  virtual Status read(const Json& file, Config& c) const = 0;
  virtual bool same(const Config& a, const Config& b) const = 0;
  virtual void reset(Config& c) const = 0;

 protected:
  // Registers the record. A key (ignoring ASCII case) or a rank that another
  // record holds already is a programming error: the program stops at start.
  ConfigRecordBase(std::string_view key, int rank);
  ~ConfigRecordBase() = default;

  std::any* slot(Config& c) const;
  const std::any* slot(const Config& c) const;

 private:
  std::string key_;
  int rank_;
  size_t index_;
};

// A typed record of a subsystem kept in config.json as one top-level member.
// The owner defines it once, as a static object in the source file of its
// typed operations (declared `extern` in its header), so that it is
// registered before main and linked wherever those operations are:
//
//   // bookmarks/records.cpp
//   const core::ConfigRecord<core::NullableList<Bookmark>> kBookmarks{
//       {"bookmarks", 11200}, core::nullableListCodec<Bookmark>(bookmarkToJson, bookmarkFromJson)};
//
//   const auto& list = kBookmarks.get(*store.snapshot());          // read a snapshot
//   store.mutate([&](core::Config& c) -> Status {                 // change it
//     kBookmarks.edit(c).push_back(t);
//     return {};
//   });
//
// Decoding happens when the file is read: a record whose member has the
// wrong type makes the whole file unreadable (copied aside, like any
// damaged file). Readers never see JSON.
template <class T>
class ConfigRecord final : public ConfigRecordBase {
 public:
  // `initial`: the value of a fresh configuration and of a file without the
  // member; `afterReset`: the value when a damaged file is replaced
  // (default: `initial`).
  ConfigRecord(ConfigKey where, ConfigCodec<T> codec, T initial = T{}, std::optional<T> afterReset = std::nullopt)
      : ConfigRecordBase(where.key, where.rank),
        codec_(std::move(codec)),
        initial_(std::move(initial)),
        afterReset_(std::move(afterReset)) {}

  // The record's value in `c` (lives as long as `c`).
  const T& get(const Config& c) const {
    const std::any* a = slot(c);
    if (!a || !a->has_value()) return initial_;
    return *std::any_cast<T>(a);
  }
  // The record's value for changing, inside Store::mutate.
  T& edit(Config& c) const {
    std::any* a = slot(c);
    if (!a->has_value()) *a = initial_;
    return *std::any_cast<T>(a);
  }
  void set(Config& c, T value) const { edit(c) = std::move(value); }
  // get() or edit(), by the constness of `c`.
  const T& operator()(const Config& c) const { return get(c); }
  T& operator()(Config& c) const { return edit(c); }

  void write(const Config& c, Json& file) const override { codec_.write(get(c), file, key()); }
  Status read(const Json& file, Config& c) const override { return codec_.read(file, key(), edit(c)); }
  bool same(const Config& a, const Config& b) const override { return get(a) == get(b); }
  void reset(Config& c) const override {
    if (afterReset_) set(c, *afterReset_);
  }

 private:
  ConfigCodec<T> codec_;
  T initial_;
  std::optional<T> afterReset_;
};

// A lenient record of a subsystem kept in config.json, decoded when it is
// read rather than when the file is: a value that does not decode reads as
// the fallback instead of failing the file. Such members are kept in
// `extra`, after every ConfigRecord, in the order they were added. New
// records use ConfigRecord.
//
//   inline const core::ConfigMember<std::vector<Bookmark>> kBookmarks{"bookmarks", encodeBookmarks, decodeBookmarks};
//   auto list = kBookmarks.get(*store.snapshot());
//   store.mutate([&](core::Config& c) { kBookmarks.set(c, list); return Status(); });
//
// The name must not be one of a ConfigRecord's.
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

Json configToJson(const Config& c);
Status configFromJson(const Json& j, Config& c);

// Two-space indented JSON with <, >, &, U+2028 and U+2029 escaped as \u
// sequences, no trailing newline: the form of Vorna's own JSON files.
std::string marshalIndent(const Json& j);

// Parses a whole file as one JSON value. The error text never quotes the
// file's content (the parser's "last read" token could be part of a secret).
Result<Json> parseFileJSON(std::string_view text);

// Whole floating-point numbers become integers, recursively (1.0 -> 1), so
// records kept as raw JSON print numbers the way they were meant.
Json shortestNumbers(Json j);

// ---- pieces for the codecs of records ----

// The decode error of a member of the wrong type ("json: cannot unmarshal …").
Error jsonFieldTypeError(const Json& v, std::string_view field, std::string_view want);
// Fails unless `j` is an object or null ("… into Go value of type <what>").
Status requireConfigObject(const Json& j, std::string_view what);
// One element of a list of strings: null reads as "", anything but a string fails.
Status configStringElem(const Json& e, std::string& out, std::string_view field);
// A plain list of strings member: absent leaves `out`, null empties it.
Status readConfigStringList(const Json& obj, std::string_view name, std::vector<std::string>& out);
Json jsonStringArray(const std::vector<std::string>& v);

// A list as JSON: null when never set, else an array of enc(element).
template <class T, class F>
Json nullableListToJson(const NullableList<T>& l, F enc) {
  if (l.writesNull()) return nullptr;
  Json a = Json::array();
  for (const auto& e : l) a.push_back(enc(e));
  return a;
}

// Decodes a list member of `obj` over `out`: absent leaves `out`, null makes
// it a never-set list, an array replaces it. `elem` decodes one element over a
// zero value.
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

// Codecs of the usual record shapes.
// A string; left out when empty if `omitEmpty`.
ConfigCodec<std::string> stringCodec(bool omitEmpty);
// A boolean; left out when false if `omitFalse`.
ConfigCodec<bool> boolCodec(bool omitFalse);
// A list written null while never set; `enc`/`dec` handle one element.
template <class T>
ConfigCodec<NullableList<T>> nullableListCodec(std::function<Json(const T&)> enc,
                                               std::function<Status(const Json&, T&)> dec) {
  return {[enc](const NullableList<T>& v, Json& file, std::string_view key) {
            file[std::string(key)] = nullableListToJson(v, enc);
          },
          [dec](const Json& file, std::string_view key, NullableList<T>& out) {
            return readNullableList(file, key, out, dec);
          }};
}

}  // namespace vorna::core
