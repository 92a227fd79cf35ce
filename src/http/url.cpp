#include "http/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::http {

namespace {

enum class Mode { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return fail(fmt::format("invalid URL escape {}", quote(bad)));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool hasCTL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Splits "scheme:rest"; an empty scheme when there is none.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return std::pair<std::string, std::string_view>{toLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t k = remaining.find('/');
    if (k == std::string_view::npos) {
      elem = remaining;
      remaining = {};
      found = false;
    } else {
      elem = remaining.substr(0, k);
      remaining = remaining.substr(k + 1);
    }
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

Result<URL> parseImpl(std::string_view raw, bool viaRequest) {
  if (hasCTL(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sch = getScheme(raw);
  if (!sch) return fail(sch.error());
  u.scheme = sch->first;
  std::string_view rest = sch->second;
  if (hasSuffix(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!hasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // Opaque URLs ("mailto:x") are kept whole in the path.
      u.path = rest;
      return u;
    }
    if (viaRequest) return fail("invalid URI for request");
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || (!viaRequest && !hasPrefix(rest, "///"))) && hasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.user = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    auto host = unescape(authority, Mode::Host);
    if (!host) return fail(host.error());
    u.host = *host;
  }
  if (auto st = u.setEscapedPath(rest); !st) return fail(st.error());
  return u;
}

}  // namespace

const std::string& Values::get(std::string_view key) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return kEmpty;
}

std::vector<std::string> Values::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

bool Values::has(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return true;
  return false;
}

void Values::add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

void Values::set(std::string key, std::string value) {
  del(key);
  add(std::move(key), std::move(value));
}

void Values::del(std::string_view key) {
  std::erase_if(items_, [&](const auto& kv) { return kv.first == key; });
}

std::string Values::encode() const {
  std::vector<size_t> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items_[a].first < items_[b].first; });
  std::string out;
  for (size_t i : order) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(items_[i].first);
    out.push_back('=');
    out += queryEscape(items_[i].second);
  }
  return out;
}

Values parseQuery(std::string_view raw, Error* firstError) {
  Values v;
  bool haveErr = false;
  auto note = [&](Error e) {
    if (!haveErr && firstError) *firstError = std::move(e);
    haveErr = true;
  };
  while (!raw.empty()) {
    std::string_view key;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      key = raw;
      raw = {};
    } else {
      key = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = unescape(key, Mode::QueryComponent);
    if (!k) {
      note(k.error());
      continue;
    }
    auto val = unescape(value, Mode::QueryComponent);
    if (!val) {
      note(val.error());
      continue;
    }
    v.add(std::move(*k), std::move(*val));
  }
  return v;
}

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
std::string pathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
std::string escapePath(std::string_view path) { return escape(path, Mode::Path); }

Result<URL> URL::parseRequestURI(std::string_view raw) { return parseImpl(raw, true); }

Result<URL> URL::parse(std::string_view raw) {
  std::string_view frag;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  auto u = parseImpl(raw, false);
  if (!u) return u;
  if (!frag.empty()) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return fail(f.error());
    u->fragment = *f;
  }
  return u;
}

Status URL::setEscapedPath(std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return fail(path.error());
  this->path = std::move(*path);
  if (escape(this->path, Mode::Path) == p) rawPath.clear();
  else rawPath = p;
  return {};
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::requestURI() const {
  std::string result = escapedPath();
  if (result.empty()) result = "/";
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::string URL::string() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!scheme.empty() || !host.empty() || !user.empty()) {
    if (!host.empty() || !path.empty() || !user.empty()) buf += "//";
    if (!user.empty()) buf += user + "@";
    buf += escape(host, Mode::Host);
  }
  std::string p = escapedPath();
  if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
  if (buf.empty()) {
    std::string_view seg = std::string_view(p).substr(0, p.find('/'));
    if (seg.find(':') != std::string_view::npos) buf += "./";
  }
  buf += p;
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + escape(fragment, Mode::Fragment);
  return buf;
}

URL URL::resolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.user.empty()) {
    (void)url.setEscapedPath(resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  url.host = host;
  url.user = user;
  (void)url.setEscapedPath(resolvePath(escapedPath(), ref.escapedPath()));
  return url;
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (hasPrefix(h, "[")) {
    size_t e = h.find(']');
    return std::string(h.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string URL::port() const {
  std::string_view h = host;
  size_t start = 0;
  if (hasPrefix(h, "[")) {
    size_t e = h.find(']');
    if (e == std::string_view::npos) return "";
    start = e + 1;
  }
  size_t c = h.find(':', start);
  if (c == std::string_view::npos || (start == 0 && h.find(':', c + 1) != std::string_view::npos)) return "";
  return std::string(h.substr(c + 1));
}

}  // namespace vorna::http
