// Header: an HTTP header map with canonical names ("content-type" becomes
// "Content-Type"), keeping the order in which names were first added and every
// value of a repeated name. Not thread-safe; a value type.
//
// A header that is cleared keeps the storage of its fields and reuses it for
// the next ones, so that a connection's headers, reused request after
// request, stop allocating once they have seen their usual fields.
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
  Header(const Header& o) { *this = o; }
  Header(Header&& o) noexcept : entries_(std::move(o.entries_)), n_(o.n_) { o.n_ = 0; }
  Header& operator=(const Header& o);
  Header& operator=(Header&& o) noexcept {
    entries_.swap(o.entries_);
    std::swap(n_, o.n_);
    o.clear();
    return *this;
  }
  void swap(Header& o) noexcept {
    entries_.swap(o.entries_);
    std::swap(n_, o.n_);
  }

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
  // Drops every field whose canonical name `drop` accepts, in one pass.
  template <class Pred>
  void removeIf(Pred&& drop) {
    size_t kept = 0;
    for (size_t i = 0; i < n_; ++i) {
      if (drop(std::string_view(entries_[i].name))) continue;
      if (kept != i) std::swap(entries_[kept], entries_[i]);  // dropped storage moves behind, for reuse
      ++kept;
    }
    n_ = kept;
  }
  // Keeps the name with no value: the writer then omits it (Go's nil slice trick
  // that suppresses a default such as Content-Type sniffing).
  void setEmpty(std::string_view name);
  void clear() { n_ = 0; }
  // Also gives back the storage kept for reuse.
  void release() {
    entries_.clear();
    entries_.shrink_to_fit();
    n_ = 0;
  }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(n_); }

  // Adds without canonicalising (the name must already be canonical).
  void addCanonical(std::string name, std::string value);
  // Adds a field as a parser sees it: the name is canonicalised in place,
  // unless the caller passes that canonical form (a known field's, from a table).
  void addField(std::string_view name, std::string_view value, std::string_view canonical = {});
  // Appends every value of `from` (as add() would), leaving `from` empty.
  void takeFrom(Header& from);

 private:
  Entry* find(std::string_view name);
  const Entry* find(std::string_view name) const;
  // A slot for a new field, reusing kept storage when there is some.
  Entry& newEntry();
  std::vector<Entry> entries_;  // [0, n_) in use, the rest kept for reuse
  size_t n_ = 0;
};

// True when `s` holds only HTTP token characters (and is non-empty).
bool isToken(std::string_view s);
// Calls fn(element) for each non-empty element of a comma-separated header
// value, trimmed of spaces and tabs; copies nothing.
template <class Fn>
void forEachListElement(std::string_view value, Fn&& fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t b = part.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    part = part.substr(b, part.find_last_not_of(" \t") - b + 1);
    fn(part);
  }
}

// True when a comma-separated header value list contains `token` (ASCII
// case-insensitive), as in "Connection: keep-alive, Upgrade".
bool headerValuesContainToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace vorna::http
