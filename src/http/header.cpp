#include "http/header.h"

#include <array>

#include "base/strings.h"

namespace vorna::http {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kToken = makeTokenTable();

bool alreadyCanonical(std::string_view s) {
  bool upper = true;
  for (char c : s) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

const std::string kEmpty;
const std::vector<std::string> kNoValues;

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kToken[c]) return false;
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!kToken[c]) return std::string(name);
  std::string out(name);
  if (alreadyCanonical(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::string>> init) {
  for (const auto& [k, v] : init) add(k, v);
}

Header::Entry* Header::find(std::string_view name) {
  for (auto& e : entries_)
    if (e.name.size() == name.size() && equalFold(e.name, name)) return &e;
  return nullptr;
}

const Header::Entry* Header::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name.size() == name.size() && equalFold(e.name, name)) return &e;
  return nullptr;
}

const std::string& Header::get(std::string_view name) const {
  const Entry* e = find(name);
  if (!e || e->values.empty()) return kEmpty;
  return e->values.front();
}

const std::vector<std::string>& Header::values(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->values : kNoValues;
}

bool Header::has(std::string_view name) const { return find(name) != nullptr; }

void Header::set(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.clear();
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{canonicalHeaderKey(name), {std::move(value)}});
}

void Header::setEmpty(std::string_view name) {
  if (Entry* e = find(name)) {
    e->values.clear();
    return;
  }
  entries_.push_back(Entry{canonicalHeaderKey(name), {}});
}

void Header::add(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{canonicalHeaderKey(name), {std::move(value)}});
}

void Header::addCanonical(std::string name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{std::move(name), {std::move(value)}});
}

void Header::del(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name.size() == name.size() && equalFold(it->name, name)) {
      entries_.erase(it);
      return;
    }
  }
}

bool headerValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    for (const auto& part : split(v, ",")) {
      if (equalFold(trim(part, " \t"), token)) return true;
    }
  }
  return false;
}

}  // namespace vorna::http
