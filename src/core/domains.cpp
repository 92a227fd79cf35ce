/*
 * Brings domain names to their stored form. Host and port are split off, IP literals are
 * lower-cased, and other names are lower-cased with full Unicode. Full-width dots become ".", and
 * each label is checked, with non-ASCII labels Punycode-encoded under an "xn--" prefix.
 * `normalizeConfiguredDomain` reports a message for each fault, `normalizeDomains` runs it over a
 * list dropping blanks and repeats, and `normalizeRequestHost` applies the same rules to a Host
 * header but returns nullopt instead of an error.
 */
#include "core/domains.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/net_address.h"
#include "base/strings.h"

namespace vorna::core {
namespace {

constexpr std::string_view kErrInvalidDomain = "invalid domain";

std::unexpected<Error> domainError(std::string msg) {
  return fail(Error(std::move(msg), std::string(kErrInvalidDomain)));
}

// Built once per process. If neither UTF-8 locale exists the result is null, and non-ASCII
// characters are then left unchanged.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

// RFC 3492 parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;

// Digits 0–25 map to 'a'–'z' and 26–35 to '0'–'9'.
char punyDigit(uint32_t d) { return d < 26 ? char('a' + d) : char('0' + (d - 26)); }

// Bias adaptation from RFC 3492: the first adaptation divides by 700, later ones by 2. For
// example, adapt(124, 1, true) gives 124/700 = 0, and the result is 0.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string unicodeToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
      i++;
      continue;
    }
    size_t at = i;
    char32_t r = decodeRune(s, i);
    // `decodeRune` gives 0xFFFD for a bad sequence. Only a genuine three-byte replacement
    // character in the text is treated as a real character; anything else is copied through byte
    // for byte.
    if (r == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) {
      out.append(s.substr(at, i - at));  // invalid byte kept as it is
      continue;
    }
    char32_t lower = loc ? char32_t(towlower_l(wint_t(r), loc)) : r;
    appendRune(out, lower);
  }
  return out;
}

// Worked case "ü" (code point 252): there are no basic characters, so there is no hyphen. delta =
// (252−128)·1 = 124 with bias 72. The thresholds t = 1, 1, 26 emit 1+123%35 → 't', then 1+2%35 →
// 'd', then q = 0 → 'a', giving "tda".
Result<std::string> punycodeEncode(std::string_view label) {
  if (label.empty()) return domainError("域名标签不能为空");
  std::vector<char32_t> cps;
  size_t i = 0;
  while (i < label.size()) cps.push_back(decodeRune(label, i));
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) out.push_back(char(c));
  }
  // b counts the basic characters and h counts the code points handled so far. An all-ASCII label
  // such as "abc" skips the loop and ends as "abc-".
  uint32_t b = uint32_t(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < cps.size()) {
    // Each round takes the smallest code point not yet handled, at or above n.
    char32_t m = 0x7FFFFFFF;
    bool found = false;
    for (char32_t c : cps) {
      if (c >= n && c < m) {
        m = c;
        found = true;
      }
    }
    if (!found) return domainError("无法编码域名");
    // delta advances by (m − n) for every one of the h+1 insertion positions, moving from n to m.
    delta += (uint32_t(m) - n) * (h + 1);
    n = uint32_t(m);
    for (char32_t c : cps) {
      if (c < n) delta++;
      if (c == n) {
        uint32_t q = delta;
        // Each delta is written as a variable-length number whose threshold t is clamped to the
        // range 1–26 around the current bias.
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(punyDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(punyDigit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        h++;
      }
    }
    delta++;
    n++;
  }
  return out;
}

// Only lower-case letters are accepted, because callers lower-case first.
Status validateASCIIDomainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return domainError("域名标签长度必须为 1-63 个字符");
  if (label.front() == '-' || label.back() == '-') return domainError("域名标签不能以连字符开头或结尾");
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return domainError("域名只能包含字母、数字、连字符和中文等国际化字符");
    }
  }
  return {};
}

// Lower-casing happens before the full-width dots are replaced, so every separator form splits the
// same way. An empty piece, from a leading dot or from "a..com", is an error; a trailing dot must
// be removed by the caller.
Result<std::string> encodeDomainName(std::string_view name) {
  std::string s = trimSpace(name);
  if (!validUTF8(s)) return domainError("包含无效字符");
  s = unicodeToLower(s);
  s = replaceAll(s, "。", ".");
  s = replaceAll(s, "．", ".");
  s = replaceAll(s, "｡", ".");
  std::vector<std::string> labels;
  for (auto& label : split(s, ".")) {
    if (label.empty()) return domainError("域名不能包含连续的点");
    if (isASCII(label)) {
      if (auto st = validateASCIIDomainLabel(label); !st) return fail(st.error());
      labels.push_back(label);
      continue;
    }
    auto enc = punycodeEncode(label);
    if (!enc) return fail(enc.error());
    // The prefix is added before the check, so the 63-character limit includes "xn--".
    std::string ascii = "xn--" + *enc;
    if (auto st = validateASCIIDomainLabel(ascii); !st) return fail(st.error());
    labels.push_back(std::move(ascii));
  }
  std::string out = join(labels, ".");
  if (out.size() > 253) return domainError("域名长度不能超过 253 个字符");
  return out;
}

Result<std::string> normalizeConfiguredDomain(std::string_view entry) {
  std::string s = trimSpace(entry);
  if (s.empty()) return std::string();
  // Scheme, path, query, backslash and user-info characters are rejected before any port parsing.
  if (s.find_first_of("/?#\\@") != std::string::npos) {
    return domainError("只能填写域名，不能包含协议、路径、查询参数或账号信息");
  }
  if (s.find_first_of(" \t\r\n") != std::string::npos) return domainError("不能包含空白字符");
  // A bracketed address keeps only the inside of the brackets, with or without a port after them.
  if (s[0] == '[') {
    if (auto hp = splitHostPort(s)) {
      s = hp->host;
    } else {
      if (s.back() != ']') return domainError("IPv6 地址格式不正确");
      s = s.substr(1, s.size() - 2);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    auto hp = splitHostPort(s);
    bool digits = hp && !hp->port.empty();
    if (digits) {
      for (char c : hp->port) digits = digits && c >= '0' && c <= '9';
    }
    if (!digits) return domainError("端口格式不正确");
    s = hp->host;
  }
  // A leading ":80" leaves an empty host and fails here with "域名不能为空".
  s = trimSpace(s);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return domainError("域名不能为空");
  // IP literals are lower-cased only and are never Punycode-encoded.
  if (isIPLiteral(s)) return toLower(s);
  return encodeDomainName(s);
}

// The first occurrence of each normal form is kept, so "A.example" and "a.EXAMPLE" give one entry.
// The index in the message counts from 1.
Result<std::vector<std::string>> normalizeDomains(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < entries.size(); i++) {
    auto d = normalizeConfiguredDomain(entries[i]);
    if (!d) {
      return domainError(fmt::format("第 {} 个绑定域名无效: {}", i + 1, d.error().message()));
    }
    if (d->empty() || !seen.insert(*d).second) continue;
    out.push_back(std::move(*d));
  }
  return out;
}

// Any port is dropped without checking. An unusable name gives nullopt rather than a message.
std::optional<std::string> normalizeRequestHost(std::string_view host) {
  std::string s = trimSpace(host);
  if (s.empty()) return std::nullopt;
  if (auto hp = splitHostPort(s)) {
    s = hp->host;
  } else if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
  }
  s = trimSpace(s);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s.find_first_of(" /?#\\@") != std::string::npos) return std::nullopt;
  if (isIPLiteral(s)) return toLower(s);
  auto enc = encodeDomainName(s);
  if (!enc) return std::nullopt;
  return *enc;
}

}  // namespace vorna::core
