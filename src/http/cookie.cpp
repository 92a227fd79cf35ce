/*
 * Converts Cookie records into Set-Cookie header values and parses Cookie and Set-Cookie headers
 * back into Cookie records. Writing checks the name, drops invalid bytes from value and path with
 * a log line, and keeps a Domain only if it is a host name or a dotted IPv4 address. Reading
 * splits lines at ';', trims pieces and checks names as tokens. One pair of surrounding double
 * quotes is stripped from a value and remembered in quoted, so writing the cookie again restores
 * them. forEachCookie is the one scanner behind readCookies, readCookiesNamed and joinCookies.
 */
#include "http/cookie.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/http_time.h"
#include "http/response_writer.h"

namespace vorna::http {

namespace {

// Only space, tab, CR and LF are trimmed; other control bytes stay and later fail validation.
std::string_view trimASCII(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

// The first pass returns an unchanged copy when every byte is valid. Otherwise the second pass
// keeps the valid bytes and logs each dropped byte, e.g. path "/a\x01b" becomes "/ab" with one log
// line.
template <class Valid>
std::string sanitizeOrWarn(std::string_view field, Valid valid, std::string_view v) {
  bool ok = true;
  for (unsigned char c : v) {
    if (!valid(c)) {
      ok = false;
      break;
    }
  }
  if (ok) return std::string(v);
  std::string out;
  for (unsigned char c : v) {
    if (valid(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      log::printf("net/http: invalid byte {} in {}; dropping invalid bytes", quote(std::string_view(reinterpret_cast<const char*>(&c), 1)), field);
    }
  }
  return out;
}

// An empty result stays unquoted even when quoted is set. validCookieValueByte accepts space and
// comma, so such values are wrapped in quotes, e.g. a b becomes "a b".
std::string sanitizeCookieValue(std::string_view v, bool quoted) {
  std::string s = sanitizeOrWarn("Cookie.Value", validCookieValueByte, v);
  if (s.empty()) return s;
  if (s.find_first_of(" ,") != std::string::npos || quoted) return "\"" + s + "\"";
  return s;
}

bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  char last = '.';
  bool ok = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partlen > 63) return false;
  return ok;
}

// When ok is false the value is rejected and value stays empty.
struct ParsedValue {
  std::string value;
  bool quoted = false;
  bool ok = false;
};

// Quotes are stripped only when both ends are '"' and there are at least two bytes, so "\"\""
// gives an empty quoted value. A lone '"' fails because '"' is not a valid value byte.
ParsedValue parseCookieValue(std::string_view raw, bool allowDoubleQuote) {
  ParsedValue r;
  if (allowDoubleQuote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    r.quoted = true;
  }
  for (unsigned char c : raw)
    if (!validCookieValueByte(c)) return r;
  r.value = raw;
  r.ok = true;
  return r;
}

}  // namespace

// Accepts printable ASCII except '"', ';' and backslash.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool isCookieNameValid(std::string_view name) { return isToken(name); }

// Besides host names, only a dotted IPv4 literal accepted by inet_pton passes; any text containing
// ':' is rejected.
bool validCookieDomain(std::string_view d) {
  if (isCookieDomainName(d)) return true;
  std::string s(d);
  in_addr a4;
  return s.find(':') == std::string::npos && inet_pton(AF_INET, s.c_str(), &a4) == 1;
}

// Unlike toString, this does not check the name.
std::string Cookie::pairString() const {
  std::string v = sanitizeCookieValue(value, quoted);
  return name + "=" + v;
}

// An invalid name yields an empty string, which setCookie takes as "add no header". The extra 110
// bytes reserve room for attributes.
std::string Cookie::toString() const {
  if (!isCookieNameValid(name)) return "";
  std::string b;
  b.reserve(name.size() + value.size() + 110);
  b += name;
  b += '=';
  b += sanitizeCookieValue(value, quoted);
  if (!path.empty()) {
    b += "; Path=";
    b += sanitizeOrWarn("Cookie.Path", validCookiePathByte, path);
  }
  if (!domain.empty()) {
    if (validCookieDomain(domain)) {
      std::string_view d = domain;
      // A leading dot is accepted on input but never written out.
      if (d[0] == '.') d.remove_prefix(1);
      b += "; Domain=";
      b += d;
    } else {
      log::printf("net/http: invalid Cookie.Domain {}; dropping domain attribute", quote(domain));
    }
  }
  // Expires is written only when set and in year 1601 or later.
  if (hasExpires && utcYear(expires) >= 1601) {
    b += "; Expires=";
    b += formatHTTPDate(expires);
  }
  // Zero means no Max-Age attribute; any negative value is written as Max-Age=0.
  if (maxAge > 0) b += fmt::format("; Max-Age={}", maxAge);
  else if (maxAge < 0) b += "; Max-Age=0";
  if (httpOnly) b += "; HttpOnly";
  if (secure) b += "; Secure";
  // SameSite::Default writes nothing.
  switch (sameSite) {
    case SameSite::None: b += "; SameSite=None"; break;
    case SameSite::Lax: b += "; SameSite=Lax"; break;
    case SameSite::Strict: b += "; SameSite=Strict"; break;
    default: break;
  }
  if (partitioned) b += "; Partitioned";
  return b;
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.toString();
  if (!v.empty()) w.header().add("Set-Cookie", std::move(v));
}

namespace {

// Each valid pair of the "Cookie" lines whose name `keep` accepts, in order,
// to `fn(name, value, quoted)`; the values of other names are never looked at.
template <typename Keep, typename Fn>
void forEachCookie(const Header& h, Keep keep, Fn fn) {
  // Each Cookie line is cut at ';'. Empty pieces are skipped, so "a=1;;b=2" gives two pairs, and a
  // piece without '=' is a name with an empty value. keep runs before the name check.
  for (const auto& full : h.values("Cookie")) {
    std::string_view line = trimASCII(full);
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      }
      part = trimASCII(part);
      if (part.empty()) continue;
      std::string_view name = part, val;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      name = trimASCII(name);
      if (!keep(name) || !isCookieNameValid(name)) continue;
      auto pv = parseCookieValue(val, true);
      if (!pv.ok) continue;
      fn(name, std::move(pv.value), pv.quoted);
    }
  }
}

template <typename Keep>
std::vector<Cookie> scanCookies(const Header& h, Keep keep) {
  std::vector<Cookie> out;
  forEachCookie(h, keep, [&](std::string_view name, std::string value, bool quoted) {
    Cookie c;
    c.name = name;
    c.value = std::move(value);
    c.quoted = quoted;
    out.push_back(std::move(c));
  });
  return out;
}

}  // namespace

// An empty filter keeps every cookie.
std::vector<Cookie> readCookies(const Header& h, std::string_view filter) {
  return scanCookies(h, [filter](std::string_view name) { return filter.empty() || filter == name; });
}

// Builds one "n=v; n2=v2" line from the kept pairs, re-quoting values that arrived quoted.
std::string joinCookies(const Header& h, const std::function<bool(std::string_view)>& keep) {
  std::string out;
  forEachCookie(h, keep, [&](std::string_view name, std::string value, bool quoted) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += sanitizeCookieValue(value, quoted);
  });
  return out;
}

std::vector<Cookie> readCookiesNamed(const Header& h, std::span<const std::string> names) {
  return scanCookies(h, [names](std::string_view name) {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  });
}

// Each Set-Cookie line is one cookie. If its first piece is not name=value with a valid name, the
// whole line is skipped. raw keeps the line as received.
std::vector<Cookie> readSetCookies(const Header& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.values("Set-Cookie")) {
    std::vector<std::string> parts = split(trimASCII(line), ";");
    // split of an empty line yields one empty piece.
    if (parts.size() == 1 && parts[0].empty()) continue;
    std::string_view first = trimASCII(parts[0]);
    size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trimASCII(first.substr(0, eq));
    if (!isCookieNameValid(name)) continue;
    auto pv = parseCookieValue(first.substr(eq + 1), true);
    if (!pv.ok) continue;
    Cookie c;
    c.name = name;
    c.value = std::move(pv.value);
    c.quoted = pv.quoted;
    c.raw = line;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = trimASCII(parts[i]);
      if (p.empty()) continue;
      std::string_view attr = p, rawVal;
      if (size_t e = p.find('='); e != std::string_view::npos) {
        attr = p.substr(0, e);
        rawVal = p.substr(e + 1);
      }
      // Attribute names with non-ASCII bytes are dropped entirely. The rest are compared
      // case-insensitively, and their values are parsed without stripping quotes.
      bool ascii = true;
      for (unsigned char ch : attr)
        if (ch >= 0x80) ascii = false;
      if (!ascii) continue;
      std::string lower = toLower(attr);
      auto v = parseCookieValue(rawVal, false);
      // Attributes whose values hold invalid bytes are kept verbatim in unparsed.
      if (!v.ok) {
        c.unparsed.emplace_back(p);
        continue;
      }
      const std::string& val = v.value;
      if (lower == "samesite") {
        std::string lv = toLower(val);
        if (lv == "lax") c.sameSite = SameSite::Lax;
        else if (lv == "strict") c.sameSite = SameSite::Strict;
        else if (lv == "none") c.sameSite = SameSite::None;
        else c.sameSite = SameSite::Default;
        continue;
      }
      if (lower == "secure") {
        c.secure = true;
        continue;
      }
      if (lower == "httponly") {
        c.httpOnly = true;
        continue;
      }
      if (lower == "domain") {
        c.domain = val;
        continue;
      }
      // Allows an optional sign and at most 9 digits, so stoi cannot overflow. A nonzero value
      // with a leading '0', e.g. "05", goes to unparsed. "0", "-0" and any negative value store
      // -1; "+5" stores 5.
      if (lower == "max-age") {
        bool numeric = !val.empty();
        size_t start = (!val.empty() && (val[0] == '-' || val[0] == '+')) ? 1 : 0;
        if (start == val.size()) numeric = false;
        for (size_t k = start; k < val.size() && numeric; ++k)
          if (val[k] < '0' || val[k] > '9') numeric = false;
        if (numeric && val.size() - start <= 9) {
          int secs = std::stoi(val);
          if (!(secs != 0 && val[0] == '0')) {
            c.maxAge = secs <= 0 ? -1 : secs;
            continue;
          }
        }
        c.unparsed.emplace_back(p);
        continue;
      }
      // rawExpires keeps the text even when parsing fails; then expires is reset and the piece is
      // recorded in unparsed.
      if (lower == "expires") {
        c.rawExpires = val;
        if (auto t = parseCookieDate(val)) {
          c.expires = *t;
          c.hasExpires = true;
          continue;
        }
        c.expires = WallTime{};
        c.hasExpires = false;
        c.unparsed.emplace_back(p);
        continue;
      }
      if (lower == "path") {
        c.path = val;
        continue;
      }
      if (lower == "partitioned") {
        c.partitioned = true;
        continue;
      }
      // Unknown attributes are kept verbatim in unparsed.
      c.unparsed.emplace_back(p);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vorna::http
