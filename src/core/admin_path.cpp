/*
 * Validates the admin base path an administrator chooses and derives the per-port cookie
 * namespace. NormalizeAdminBasePath trims, then checks length, bytes, segments and characters in
 * that order, and finally refuses the reserved entries; each refusal carries the
 * kErrInvalidAdminBasePath kind.
 */
#include "core/admin_path.h"

#include "base/net_address.h"
#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/domains.h"

namespace vorna::core {
namespace {

constexpr size_t kMinAdminPathLen = 6;
constexpr size_t kMaxAdminPathLen = 128;
constexpr const char* kCharsetMessage = "后台访问路径只能使用英文字母、数字和 @ . _ ~ -";

// Entries of the program that a base path may neither equal nor lie under.
constexpr const char* kSystemEntries[] = {"/@share", "/@web", "/@auth", "/app", "/apps", "/cgi"};

std::unexpected<Error> refuse(std::string msg) {
  return fail(Error(std::move(msg), std::string(kErrInvalidAdminBasePath)));
}

bool allowedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

}  // namespace

Result<std::string> NormalizeAdminBasePath(std::string_view input) {
  // Lengths count the bytes between the outer slashes: "/cgi" trims to 3 and is refused for length
  // before any reserved-entry check.
  std::string t = trim(trimSpace(input), "/");
  if (t.empty()) return refuse("后台访问路径不能为空");
  if (t.size() < kMinAdminPathLen) return refuse(fmt::format("后台访问路径至少需要 {} 个字符", kMinAdminPathLen));
  if (t.size() > kMaxAdminPathLen) return refuse(fmt::format("后台访问路径不能超过 {} 个字符", kMaxAdminPathLen));
  // Non-ASCII bytes are refused up front, so multi-byte text gets the charset message rather than
  // a segment error.
  for (unsigned char c : t) {
    if (c >= 0x80) return refuse(kCharsetMessage);
  }
  for (const auto& seg : split(t, "/")) {
    if (seg.empty()) return refuse("后台访问路径不能包含连续斜杠");
    if (seg == "." || seg == "..") return refuse("后台访问路径不能包含 . 或 .. 路径段");
    for (char c : seg) {
      if (!allowedChar(c)) return refuse(kCharsetMessage);
    }
  }
  std::string p = "/" + t;
  std::string admin(kDefaultAdminBasePath);
  // The default admin path itself may be chosen and only paths below it are refused; the
  // comparison is case-sensitive, so "/@Admin/x1" passes.
  if (p != admin && hasPrefix(p, admin + "/")) {
    return refuse(fmt::format("后台访问路径不能位于系统保留入口 {} 之下", admin));
  }
  for (const char* e : kSystemEntries) {
    std::string entry(e);
    if (p == entry || hasPrefix(p, entry + "/")) return refuse(fmt::format("后台访问路径与系统入口 {} 冲突", entry));
  }
  return p;
}

std::string cookieNameToken(std::string_view s) {
  std::string lower = unicodeToLower(s);
  std::string out;
  // unicodeToLower folds first, so a letter such as the Kelvin sign becomes ASCII and survives;
  // every other byte, non-ASCII bytes included, is dropped.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string instanceCookieNamespace(std::string_view listenAddr) {
  auto hp = splitHostPort(trimSpace(listenAddr));
  if (!hp || hp->port.empty()) return "";
  std::string token = cookieNameToken(hp->port);
  if (token.empty()) return "";
  return std::string(kCookieNamespacePrefix) + "p" + token + "__";
}

}  // namespace vorna::core
