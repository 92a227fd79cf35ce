/*
 * Implements the registry behind ConfigRecord and the JSON encoding of Config. Each record
 * registers itself from its constructor, taking the next slot index into Config::values_ and a
 * place in a rank-ordered list. configToJson, configFromJson, equality and Config::empty all walk
 * that list. Core's two string fields are registered through OwnString, which reaches Config
 * members by pointer-to-member instead of a slot. Members no record claims survive a read in extra
 * and are written back after all records.
 */
#include "core/config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/strings.h"

namespace vorna::core {

// The text follows encoding/json's unmarshal error, with the member name after a dot, e.g. "cannot
// unmarshal number into Go struct field .x of type string".
Error jsonFieldTypeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", jsonTypeName(v), field, want));
}

Status configStringElem(const Json& e, std::string& out, std::string_view field) {
  if (e.is_null()) return {};
  if (!e.is_string()) return fail(jsonFieldTypeError(e, field, "string"));
  out = e.get<std::string>();
  return {};
}

// Elements decode into a temporary that is assigned only after all of them pass, so a bad element
// leaves out unchanged.
Status readConfigStringList(const Json& obj, std::string_view name, std::vector<std::string>& out) {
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
    if (auto st = configStringElem(e, s, name); !st) return st;
    tmp.push_back(std::move(s));
  }
  out = std::move(tmp);
  return {};
}

Status requireConfigObject(const Json& j, std::string_view what) {
  if (j.is_null() || j.is_object()) return {};
  return fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonTypeName(j), what)));
}

Json jsonStringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// omitEmpty affects writing only; reading goes through readString either way.
ConfigCodec<std::string> stringCodec(bool omitEmpty) {
  return {[omitEmpty](const std::string& v, Json& file, std::string_view key) {
            if (!omitEmpty || !v.empty()) file[std::string(key)] = v;
          },
          [](const Json& file, std::string_view key, std::string& out) { return readString(file, key, out); }};
}

ConfigCodec<bool> boolCodec(bool omitFalse) {
  return {[omitFalse](const bool& v, Json& file, std::string_view key) {
            if (!omitFalse || v) file[std::string(key)] = v;
          },
          [](const Json& file, std::string_view key, bool& out) { return readBool(file, key, out); }};
}

// ---- the registry ----

namespace {

// byRank orders records for encoding; count hands out slot indices in construction order, which
// can differ from rank order.
struct Registry {
  std::vector<const ConfigRecordBase*> byRank;
  size_t count = 0;
};

// Filled while static objects are made, before main; read-only afterwards.
Registry& registry() {
  // A function-local static is built on first use, so records in other translation units can
  // register safely during static initialisation.
  static Registry r;
  return r;
}

// Core's own members: plain fields of Config.
class OwnString final : public ConfigRecordBase {
 public:
  // Reads and writes a Config string directly; write leaves the member out when empty, and reset
  // does nothing, so Config::empty keeps these fields default-constructed.
  OwnString(std::string_view key, int rank, std::string Config::*field)
      : ConfigRecordBase(key, rank), field_(field) {}
  void write(const Config& c, Json& file) const override {
    if (!(c.*field_).empty()) file[std::string(key())] = c.*field_;
  }
  Status read(const Json& file, Config& c) const override { return readString(file, key(), c.*field_); }
  bool same(const Config& a, const Config& b) const override { return a.*field_ == b.*field_; }
  void reset(Config&) const override {}

 private:
  std::string Config::*field_;
};

const OwnString kAdminPassword{"admin_password", 100, &Config::AdminPassword};
const OwnString kAdminBasePath{"admin_base_path", 1300, &Config::AdminBasePath};

// Case-insensitive like the decoder, so "Admin_Password" counts as claimed and is not copied into
// extra.
bool isRecordKey(std::string_view name) {
  for (const ConfigRecordBase* r : ConfigRecordBase::all())
    if (equalFold(name, r->key())) return true;
  return false;
}

// Returns the failing Status from the enclosing function; the #undef at the end keeps the macro to
// this file.
#define VORNA_TRY(expr)                      \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

}  // namespace

// A clash throws during static initialisation, stopping the program before main; upper_bound
// inserts after equal ranks, though equal ranks are already refused above.
ConfigRecordBase::ConfigRecordBase(std::string_view key, int rank) : key_(key), rank_(rank) {
  Registry& r = registry();
  for (const ConfigRecordBase* other : r.byRank) {
    if (equalFold(other->key(), key) || other->rank() == rank)
      throw std::logic_error(fmt::format("config record \"{}\" (rank {}) clashes with \"{}\" (rank {})", key, rank,
                                         other->key(), other->rank()));
  }
  index_ = r.count++;
  auto at = std::upper_bound(r.byRank.begin(), r.byRank.end(), rank,
                             [](int v, const ConfigRecordBase* e) { return v < e->rank(); });
  r.byRank.insert(at, this);
}

const std::vector<const ConfigRecordBase*>& ConfigRecordBase::all() { return registry().byRank; }

// The mutable overload grows values_ on demand, so a Config made before a record's slot existed
// still has room; the const overload returns nullptr and get() falls back to the initial value.
std::any* ConfigRecordBase::slot(Config& c) const {
  if (c.values_.size() <= index_) c.values_.resize(index_ + 1);
  return &c.values_[index_];
}

const std::any* ConfigRecordBase::slot(const Config& c) const {
  return index_ < c.values_.size() ? &c.values_[index_] : nullptr;
}

// Each reset only overrides records that declared an afterReset value; the rest keep their initial
// value.
Config Config::empty() {
  Config c;
  for (const ConfigRecordBase* r : ConfigRecordBase::all()) r->reset(c);
  return c;
}

bool Config::operator==(const Config& o) const {
  if (extra != o.extra) return false;
  for (const ConfigRecordBase* r : ConfigRecordBase::all())
    if (!r->same(*this, o)) return false;
  return true;
}

// ---- encoding ----

Json configToJson(const Config& c) {
  Json j = Json::object();
  for (const ConfigRecordBase* r : ConfigRecordBase::all()) r->write(c, j);
  for (auto it = c.extra.begin(); it != c.extra.end(); ++it) j[it.key()] = it.value();
  return j;
}

// A null document leaves c unchanged; reading stops at the first failing record with earlier
// records already decoded, and extra is rebuilt from the members no record claims.
Status configFromJson(const Json& j, Config& c) {
  VORNA_TRY(requireConfigObject(j, "core.Config"));
  if (j.is_null()) return {};
  for (const ConfigRecordBase* r : ConfigRecordBase::all()) VORNA_TRY(r->read(j, c));
  c.extra = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!isRecordKey(it.key())) c.extra[it.key()] = it.value();
  return {};
}

std::string marshalIndent(const Json& j) { return dumpIndentHTMLSafe(j); }

// The "; last read: …" fragment is cut up to the next "; expected" or the end, so the token where
// parsing stopped never reaches the message.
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

// jsonNumber is applied to every float, nested arrays and objects included; other values pass
// through unchanged.
Json shortestNumbers(Json j) {
  if (j.is_number_float()) return jsonNumber(j.get<double>());
  if (j.is_array() || j.is_object()) {
    for (auto& v : j) v = shortestNumbers(std::move(v));
  }
  return j;
}

}  // namespace vorna::core

#undef VORNA_TRY
