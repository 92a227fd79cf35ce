// Header: an HTTP header map with canonical names ("content-type" becomes
// "Content-Type"), keeping the order in which names were first added and every
// value of a repeated name. Not thread-safe; a value type.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::http {

// "accept-encoding" → "Accept-Encoding". Names holding a space or another byte
// that is not a token character are returned unchanged, as Go does.
std::string canonicalHeaderKey(std::string_view name);

class Header {
 public:
  struct Entry {
    std::string name;  // canonical
    std::vector<std::string> values;
  };

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> init);

  // First value of `name`, "" when absent.
  const std::string& get(std::string_view name) const;
  // Every value of `name` (empty when absent).
  const std::vector<std::string>& values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name`.
  void set(std::string_view name, std::string value);
  // Appends one value.
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  // Keeps the name with no value: the writer then omits it (Go's nil slice trick
  // that suppresses a default such as Content-Type sniffing).
  void setEmpty(std::string_view name);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Adds without canonicalising (the name must already be canonical).
  void addCanonical(std::string name, std::string value);

 private:
  Entry* find(std::string_view name);
  const Entry* find(std::string_view name) const;
  std::vector<Entry> entries_;
};

// True when `s` holds only HTTP token characters (and is non-empty).
bool isToken(std::string_view s);
// True when a comma-separated header value list contains `token` (ASCII
// case-insensitive), as in "Connection: keep-alive, Upgrade".
bool headerValuesContainToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace vorna::http
