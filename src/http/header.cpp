/*
 * Implements Header, an ordered map from field names to value lists. It is backed by a vector
 * whose first n_ entries are live and whose tail keeps old entries for reuse. Every insert path
 * first looks the name up case-insensitively with find(), so each name has at most one entry. New
 * names go through newEntry() and are stored in canonical form by assignCanonical(), except in
 * addCanonical() and when addField() is handed the form. Removal rotates or swaps entries past n_
 * instead of freeing them, and clear() only resets the count.
 */
#include "http/header.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace vorna::http {

namespace {

// Marks the token characters: ASCII digits and letters plus the fifteen listed symbols. Every
// other byte, including space, control bytes and bytes 0x80 and up, stays false.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kToken = makeTokenTable();

// Per-byte case maps built at compile time; bytes outside the chosen letter range map to
// themselves.
constexpr std::array<char, 256> makeCaseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char v = static_cast<char>(c);
    if (upper && c >= 'a' && c <= 'z') v = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') v = static_cast<char>(c - 'A' + 'a');
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}
constexpr auto kUpperCase = makeCaseTable(true);
constexpr auto kLowerCase = makeCaseTable(false);

// These static empties let get() and values() return a reference when the name is absent.
const std::string kEmpty;
const std::vector<std::string> kNoValues;

}  // namespace

bool isToken(std::string_view s) {
  // Empty input is not a token. The loop ANDs in every byte instead of stopping at the first bad
  // one.
  if (s.empty()) return false;
  bool ok = true;
  for (unsigned char c : s) ok &= kToken[c];
  return ok;
}

namespace {

// Writes the canonical form of `name` into `out` (reusing its storage).
// One pass: every field name of every message comes through here.
void assignCanonical(std::string& out, std::string_view name) {
  const size_t n = name.size();
  out.resize(n);
  char* o = out.data();
  const unsigned char* in = reinterpret_cast<const unsigned char*>(name.data());
  // upper starts true and is set again after each '-', so "x-forwarded-for" becomes
  // "X-Forwarded-For" and "eTAG" becomes "Etag". A non-token name is still case-mapped here, then
  // replaced below.
  bool upper = true, token = true;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    token &= kToken[c];
    o[i] = upper ? kUpperCase[c] : kLowerCase[c];
    upper = c == '-';
  }
  // A name that is no token is kept as it came.
  if (!token) out.assign(name);
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  assignCanonical(out, name);
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::string>> init) {
  for (const auto& [k, v] : init) add(k, v);
}

// n_ is reset instead of clearing the vector, so o's fields are copied into this header's kept
// slots through newEntry() and assign(), reusing their string capacity. Without the early return,
// resetting n_ on self-assignment would empty o before it is read.
Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  n_ = 0;
  for (const auto& e : o) {
    Entry& d = newEntry();
    d.name.assign(e.name);
    d.values.resize(e.values.size());
    for (size_t i = 0; i < e.values.size(); ++i) d.values[i].assign(e.values[i]);
  }
  return *this;
}

Header::Entry& Header::newEntry() {
  // The vector grows only when every kept slot is in use. A reused slot still holds its old name
  // and values, so each caller in this file overwrites both.
  if (n_ == entries_.size()) entries_.emplace_back();
  return entries_[n_++];
}

Header::Entry* Header::find(std::string_view name) {
  for (size_t i = 0; i < n_; ++i) {
    Entry& e = entries_[i];
    // The length test rejects most names before the case-insensitive compare; "content-type" finds
    // the entry stored as "Content-Type".
    if (e.name.size() == name.size() && equalFold(e.name, name)) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::find(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i) {
    const Entry& e = entries_[i];
    if (e.name.size() == name.size() && equalFold(e.name, name)) return &e;
  }
  return nullptr;
}

const std::string& Header::get(std::string_view name) const {
  const Entry* e = find(name);
  // A field kept by setEmpty() has no values and reads as "" here, while has() still reports it.
  if (!e || e->values.empty()) return kEmpty;
  return e->values.front();
}

const std::vector<std::string>& Header::values(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->values : kNoValues;
}

bool Header::has(std::string_view name) const { return find(name) != nullptr; }

void Header::set(std::string_view name, std::string value) {
  // An existing entry keeps its place in the order and its stored name; only its values are
  // replaced by the single new one.
  Entry* e = find(name);
  if (!e) {
    e = &newEntry();
    assignCanonical(e->name, name);
  }
  e->values.resize(1);
  e->values[0] = std::move(value);
}

void Header::setEmpty(std::string_view name) {
  if (Entry* e = find(name)) {
    e->values.clear();
    return;
  }
  Entry& n = newEntry();
  assignCanonical(n.name, name);
  n.values.clear();
}

void Header::add(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  Entry& n = newEntry();
  assignCanonical(n.name, name);
  n.values.resize(1);
  n.values[0] = std::move(value);
}

void Header::addCanonical(std::string name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  Entry& n = newEntry();
  n.name = std::move(name);
  n.values.resize(1);
  n.values[0] = std::move(value);
}

void Header::addField(std::string_view name, std::string_view value, std::string_view canonical) {
  // A supplied canonical form is used both for the lookup and as the stored name. Otherwise name
  // is looked up as given and canonicalised only when a new entry is made.
  if (Entry* e = find(canonical.empty() ? name : canonical)) {
    e->values.emplace_back(value);
    return;
  }
  Entry& n = newEntry();
  if (canonical.empty()) assignCanonical(n.name, name);
  else n.name.assign(canonical);
  n.values.resize(1);
  n.values[0].assign(value);
}

void Header::takeFrom(Header& from) {
  // A name new to this header gets copies of from's strings, which leaves from's slots intact for
  // its own reuse. Values for a name already present are moved across and appended in order.
  for (size_t i = 0; i < from.n_; ++i) {
    Entry& src = from.entries_[i];
    Entry* e = find(src.name);
    if (!e) {
      e = &newEntry();
      e->name.assign(src.name);
      e->values.resize(src.values.size());
      for (size_t k = 0; k < src.values.size(); ++k) e->values[k].assign(src.values[k]);
      continue;
    }
    for (auto& v : src.values) e->values.push_back(std::move(v));
  }
  // from keeps its storage, because clear() only resets the count.
  from.clear();
}

void Header::del(std::string_view name) {
  // Only the first match is removed; since inserts look names up first, there is no second one.
  // Rotating the found entry to n_ - 1 and shrinking n_ keeps the remaining order: [A, B, C] with
  // B deleted becomes [A, C | B].
  for (size_t i = 0; i < n_; ++i) {
    Entry& e = entries_[i];
    if (e.name.size() == name.size() && equalFold(e.name, name)) {
      // The storage moves behind the fields in use, for reuse.
      std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  entries_.begin() + static_cast<std::ptrdiff_t>(n_));
      --n_;
      return;
    }
  }
}

bool headerValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  // Every element of every value is compared whole and case-insensitively, so "upgrade" matches
  // "Upgrade" but not "upgrades" or "x-upgrade". An empty list yields false.
  bool found = false;
  for (const auto& v : values)
    forEachListElement(v, [&](std::string_view part) { found = found || equalFold(part, token); });
  return found;
}

}  // namespace vorna::http
