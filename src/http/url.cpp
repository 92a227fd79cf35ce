/*
 * Parses, escapes and writes URLs with the field shapes of Go's net/url. parseImpl is the core
 * reader: it refuses control bytes, reads plain request paths in one pass, and otherwise hands
 * Boost.URL a same-length copy in which bytes the grammar refuses are replaced, then cuts each
 * component back out of the original text by offset. shouldEscape decides per Mode which bytes are
 * percent-encoded; escape, appendEscaped, escapesTo and unescape all build on it. setEscapedPath
 * keeps rawPath only when re-escaping the decoded path would not reproduce it, and escapedPath,
 * appendRequestURI and string write the fields back out.
 */
#include "http/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::http {

namespace {

// Each URL component escapes a different byte set; the mode picks which of shouldEscape's rules
// apply.
enum class Mode { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

// Letters and digits are never escaped. Host mode first lets sub-delims, ':' and brackets through;
// '/', '?' and '@' then fall through to the final true. Examples: '/' stays bare in Path but
// becomes "%2F" in PathSegment and QueryComponent; '?' is escaped in Path; space, '%' and any byte
// >= 0x80 are escaped in every mode.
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
    // Reserved bytes: Path escapes only '?', QueryComponent escapes all of them, Fragment none;
    // Host reaches the default and ends up escaped below.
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

// Each byte goes out bare, as '+' for a space in a query component, or as '%' plus two uppercase
// hex digits: ' ' in Path gives "%20", '&' (0x26) in QueryComponent gives "%26".
void appendEscaped(std::string& out, std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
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
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  // Each escaped byte adds two characters; the extra 8 is only a starting allowance, the string
  // still grows as needed.
  out.reserve(s.size() + 8);
  appendEscaped(out, s, mode);
  return out;
}

// True when escape(s, mode) == want, without building the escaped text.
bool escapesTo(std::string_view s, Mode mode, std::string_view want) {
  static const char* kHex = "0123456789ABCDEF";
  // j walks `want` in step with what appendEscaped would emit; any mismatch or running past its
  // end stops early, and the final check refuses trailing bytes. setEscapedPath uses this to
  // decide about rawPath without allocating.
  size_t j = 0;
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      if (j >= want.size() || want[j++] != static_cast<char>(c)) return false;
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      if (j >= want.size() || want[j++] != '+') return false;
    } else {
      if (j + 3 > want.size() || want[j] != '%' || want[j + 1] != kHex[c >> 4] || want[j + 2] != kHex[c & 15])
        return false;
      j += 3;
    }
  }
  return j == want.size();
}

// Accepts both hex cases; -1 marks a non-hex byte, which callers test with < 0.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, and '+' as space only in query components. A '%' without two hex digits
// fails, quoting up to three bytes from the '%': "/bad%zz" fails on "%zz". In Host mode only
// non-ASCII escapes or "%25" are accepted, and bare ASCII bytes that Host would escape are
// refused.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // i + 2 >= size means fewer than two bytes follow the '%': "%4" (size 2) fails, "%41" (size
      // 3) passes.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return fail(fmt::format("invalid URL escape {}", quote(bad)));
      }
      // In a host an escape may only stand for a non-ASCII byte (or "%25",
      // the zone of an IPv6 literal): "%5D" would decode to a "]" that the
      // written URL carries bare, and that no longer parses as a host.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return fail(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
      // High nibble times 16 plus low nibble: "%C3" gives 12 * 16 + 3 = 195.
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 &&
               shouldEscape(static_cast<unsigned char>(c), Mode::Host)) {
      // Written out it would come back escaped, and then refused above.
      return fail(fmt::format("invalid character {} in host name", quote(std::string_view(&c, 1))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A byte that shouldEscape would escape is still allowed when it is a sub-delim, ':', '@', a
// bracket or '%'; '%' is not checked for its digits here, so escapedPath also decodes rawPath
// before trusting it.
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

// Control bytes are those below 0x20 plus DEL (0x7f).
bool hasCTL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Joins ref onto base's directory (base up to and including its last '/'), or takes ref alone when
// it is absolute, then removes dot segments. An empty ref means base alone, which resolveReference
// uses to clean a single path. Only real '/' bytes separate segments, so "%2F.." inside an escaped
// path is never treated as a dot segment.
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
  // Trace of "/a/b/../d": elements "", "a", "b", "..", "d" build "/", "//a", "//a/b", then ".."
  // cuts back to "//a", and "d" gives "//a/d".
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
    // ".." drops the last element already written; when none is left, output restarts at "/" and
    // the next element is appended without a separator.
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
  // A trailing dot segment names a directory, so the result ends in '/': "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  // The leading empty element of an absolute path leaves "//" at the front ("//a/d" in the trace
  // above); one slash is removed here, giving "/a/d".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// The URI grammar refuses some bytes that clients send and that Go's parser
// takes (spaces, quotes, braces, brackets in paths, non-ASCII, stray "%").
// Boost.URL splits a copy of the same length in which such bytes are
// replaced by a letter; the components are then cut from the original text,
// so nothing is lost or re-encoded.
std::string grammarSafeCopy(std::string_view raw, bool viaRequest, bool& changed) {
  std::string safe;
  changed = false;
  // Brackets are kept only in the authority (an IPv6 literal).
  size_t authStart = std::string::npos, authEnd = std::string::npos;
  // The first ':' ends a scheme only when no '/', '?' or '#' comes before it; otherwise it belongs
  // to the path.
  size_t afterScheme = 0;
  if (size_t c = raw.find(':'); c != std::string_view::npos && raw.substr(0, c).find_first_of("/?#") == std::string_view::npos)
    afterScheme = c + 1;
  // The authority runs from after "//" to the next '/', '?', '#' or the end; only there may
  // brackets stay.
  if (raw.substr(afterScheme, 2) == "//") {
    authStart = afterScheme + 2;
    authEnd = raw.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = raw.size();
  }
  bool seenHash = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    bool ok;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      ok = true;
    } else if (c == '%') {
      // A '%' is kept only when two hex digits follow; a stray one is replaced here, and unescape
      // later reports it from the original text.
      ok = i + 2 < raw.size() && unhex(raw[i + 1]) >= 0 && unhex(raw[i + 2]) >= 0;
    } else if (c == '[' || c == ']') {
      ok = authStart != std::string::npos && i >= authStart && i < authEnd;
    } else if (c == '#') {
      // Request targets have no fragment, so every '#' is replaced; otherwise only the first '#'
      // is kept as the fragment mark.
      ok = !viaRequest && !seenHash;
      seenHash = true;
    } else {
      // Unreserved marks, sub-delims and ":@/?" are the rest of what the grammar takes.
      ok = std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
    }
    if (!ok) {
      // Copied only when something must change: most targets need nothing.
      if (!changed) safe.assign(raw);
      changed = true;
      // Replacing with a letter keeps every offset unchanged, which cut relies on: "/a b" becomes
      // "/axb".
      safe[i] = 'x';
    }
  }
  return safe;
}

// Position of `part` (a view into `safe`) in the original text.
std::string_view cut(std::string_view raw, std::string_view safe, boost::core::string_view part) {
  // `part` must point into `safe`; its offset there is the same offset in raw because both have
  // the same length.
  return raw.substr(static_cast<size_t>(part.data() - safe.data()), part.size());
}

// A request target made of a path and query in the characters the grammar
// takes as they stand: no escapes, brackets, fragment or leading "//".
bool plainOriginForm(std::string_view raw) {
  if (raw.empty() || raw[0] != '/' || hasPrefix(raw, "//")) return false;
  for (unsigned char c : raw) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// viaRequest selects request-target rules (no fragment, path must start with '/'); shortcut false
// forces the general route so both readings can be compared.
Result<URL> parseImpl(std::string_view raw, bool viaRequest, bool shortcut = true) {
  if (hasCTL(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  URL u;
  // "*" is taken as a bare path in both modes, before any other check.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // Nearly every request target is a plain path: it is read here in one pass
  // to what the full grammar below would make of it.
  if (viaRequest && shortcut && plainOriginForm(raw)) {
    // The first '?' splits off the query; later ones stay in it. forceQuery records a trailing '?'
    // with nothing after it, as in "/?".
    size_t q = raw.find('?');
    std::string_view path = raw.substr(0, q);
    if (q != std::string_view::npos) {
      u.rawQuery = raw.substr(q + 1);
      u.forceQuery = u.rawQuery.empty();
    }
    if (hasPrefix(path, "/.//")) path.remove_prefix(2);
    // Without the marks a path escapes ("!'()*"), the path reads back as written.
    if (path.find_first_of("!'()*") == std::string_view::npos) {
      u.path.assign(path);
      return u;
    }
    // Those marks are escaped in Path mode, so re-escaping would not match and setEscapedPath
    // keeps the text as rawPath.
    if (auto st = u.setEscapedPath(path); !st) return fail(st.error());
    return u;
  }
  bool changed = false;
  const std::string copy = grammarSafeCopy(raw, viaRequest, changed);
  // When nothing had to change, safe views raw itself and the cuts index it directly.
  const std::string_view safe = changed ? std::string_view(copy) : raw;
  // A relative reference also parses here, so a missing scheme is handled by the checks that
  // follow.
  auto parsed = boost::urls::parse_uri_reference(safe);
  if (!parsed) {
    // A leading ':' means an empty scheme, as in ":nope".
    if (size_t c = raw.find(':'); c == 0) return fail("missing protocol scheme");
    return fail(fmt::format("parse {}: invalid URL", quote(raw)));
  }
  const boost::urls::url_view& v = *parsed;
  if (v.has_scheme()) u.scheme = toLower(std::string_view(v.scheme().data(), v.scheme().size()));
  if (v.has_query()) {
    // Query and path are cut from the original text, so bytes replaced in the copy come back as
    // sent.
    u.rawQuery = cut(raw, safe, v.encoded_query());
    u.forceQuery = u.rawQuery.empty();
  }
  std::string_view path = cut(raw, safe, v.encoded_path());
  // After an authority the path is empty or starts with "/": anything else
  // is a bad port or host ("h:8o", "[::1]x").
  if (v.has_authority() && !path.empty() && path[0] != '/' && (!u.scheme.empty() || !viaRequest))
    return fail(fmt::format("parse {}: invalid port or host", quote(raw)));
  if (u.scheme.empty()) {
    // Without a scheme a request target is a path; so is "///x" elsewhere
    // (Go never reads an authority there).
    bool pathOnly = viaRequest || hasPrefix(raw, "///");
    // A request target that Boost read as "//host..." is a path up to the first '?':
    // "//evil.example/x?y" gives path "//evil.example/x".
    if (pathOnly && v.has_authority()) {
      size_t end = raw.find_first_of(viaRequest ? "?" : "?#");
      path = raw.substr(0, end);
    } else if (!v.has_authority()) {
      // A scheme-less request target must start with '/': "relative" fails here.
      if (viaRequest && !hasPrefix(path, "/")) return fail("invalid URI for request");
      // A colon before the first '/' would make that segment read as a scheme, so it is refused.
      size_t colon = path.find(':');
      if (colon != std::string_view::npos && path.substr(0, colon).find('/') == std::string_view::npos)
        return fail("first path segment in URL cannot contain colon");
    }
    if (!pathOnly && v.has_authority()) {
      if (v.has_userinfo()) u.user = cut(raw, safe, v.encoded_userinfo());
      // The host keeps its port ("example.com:8080"); Host-mode unescape refuses ASCII escapes
      // such as "%41" or "%2F".
      auto host = unescape(cut(raw, safe, v.encoded_host_and_port()), Mode::Host);
      if (!host) return fail(host.error());
      u.host = *host;
    }
  } else if (v.has_authority()) {
    if (v.has_userinfo()) u.user = cut(raw, safe, v.encoded_userinfo());
    auto host = unescape(cut(raw, safe, v.encoded_host_and_port()), Mode::Host);
    if (!host) return fail(host.error());
    u.host = *host;
  } else if (!hasPrefix(path, "/")) {
    // "mailto:x@y": the rest is opaque, kept as written.
    u.opaque = path;
    return u;
  }
  if (!viaRequest && v.has_fragment()) {
    auto f = unescape(cut(raw, safe, v.encoded_fragment()), Mode::Fragment);
    if (!f) return fail(f.error());
    u.fragment = *f;
  }
  // "/.//x" is how a path starting with "//" is written without an
  // authority; the dot segment is dropped again so the path round-trips.
  if (u.host.empty() && hasPrefix(path, "/.//")) path.remove_prefix(2);
  if (auto st = u.setEscapedPath(path); !st) return fail(st.error());
  return u;
}

}  // namespace

// Returns the first value for the key; the static empty string keeps the returned reference valid
// when none matches.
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

// Every existing pair for the key is removed first, so the new pair moves to the end of the order.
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
  // Sorting indices with stable_sort orders keys while values of one key keep the order they were
  // added in.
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

// Pieces split on '&'. A piece containing ';' or a bad escape is skipped and noted; only the first
// error reaches firstError, which may be null. Empty pieces are skipped silently, and a piece
// without '=' gets an empty value.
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

Result<URL> detail::parseRequestURIGeneral(std::string_view raw) { return parseImpl(raw, true, false); }

// The fragment is split at the first '#' before parsing, so parseImpl never sees it; an empty
// fragment leaves the field empty.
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

// "/a%2Fb" decodes to "/a/b", whose escaping "/a/b" differs, so rawPath keeps "/a%2Fb";
// "/plain/path" re-escapes to itself and rawPath is cleared. On a bad escape neither field
// changes.
Status URL::setEscapedPath(std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return fail(path.error());
  this->path = std::move(*path);
  if (escapesTo(this->path, Mode::Path, p)) rawPath.clear();
  else rawPath = p;
  return {};
}

std::string URL::escapedPath() const {
  // rawPath is returned only while it still decodes to the current path, so a path changed without
  // clearing rawPath is written from path instead.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  // Escaping would turn '*' into "%2A", so the bare "*" target is returned as is.
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::requestURI() const {
  std::string result;
  appendRequestURI(result);
  return result;
}

// Appends to the caller's buffer. An opaque starting with "//" gets its scheme in front so it is
// not read as an authority. Without rawPath the path is escaped straight into out, skipping a
// temporary; an empty result becomes "/".
void URL::appendRequestURI(std::string& out) const {
  size_t start = out.size();
  if (!opaque.empty()) {
    if (hasPrefix(opaque, "//")) out.append(scheme).append(":");
    out += opaque;
  } else if (rawPath.empty() && path != "*") {
    appendEscaped(out, path, Mode::Path);
  } else {
    out += escapedPath();
  }
  if (out.size() == start) out += '/';
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
}

std::string URL::string() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    // "//" is written only when there is a scheme, host or user and one of host, path or user is
    // non-empty; "mailto:" with an opaque never reaches here.
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) {
        buf += "//";
        authority = true;
      }
      if (!user.empty()) buf += user + "@";
      buf += escape(host, Mode::Host);
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    // With nothing in front, a colon in the first segment would read as a scheme, so "a:b" is
    // written "./a:b".
    if (buf.empty()) {
      std::string_view seg = std::string_view(p).substr(0, p.find('/'));
      if (seg.find(':') != std::string_view::npos) buf += "./";
    }
    // Without an authority in front, "//x" would be read as host "x".
    if (!authority && hasPrefix(p, "//")) buf += "/.";
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + escape(fragment, Mode::Fragment);
  return buf;
}

// A ref with its own scheme, host or user keeps its parts and only has dot segments removed from
// its path. An empty ref keeps the base query, and the base fragment when the ref has none.
// Otherwise the escaped paths are merged by resolvePath, so "%2F" never acts as a separator.
URL URL::resolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.opaque.empty()) return url;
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

// "[::1]:8080" gives "::1"; "example.com:8080" is cut at its last ':' to "example.com".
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
  // Without brackets, a second ':' means a bare IPv6 address with no port, so "" is returned;
  // "[::1]:8080" starts after ']' and gives "8080".
  if (c == std::string_view::npos || (start == 0 && h.find(':', c + 1) != std::string_view::npos)) return "";
  return std::string(h.substr(c + 1));
}

}  // namespace vorna::http
