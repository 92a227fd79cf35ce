// Cookies as browsers send and expect them, with the semantics of Go's
// net/http Cookie (validation, quoting, Max-Age, SameSite).
#pragma once

#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/header.h"

namespace vorna::http {

class ResponseWriter;

enum class SameSite { Unset = 0, Default = 1, Lax = 2, Strict = 3, None = 4 };

struct Cookie {
  std::string name{};
  std::string value{};
  bool quoted = false;  // the value was (or must be) sent in double quotes

  std::string path{};
  std::string domain{};
  WallTime expires{};  // the epoch-zero default means "no Expires"
  bool hasExpires = false;
  std::string rawExpires{};  // as read from a Set-Cookie line
  // 0: no Max-Age; < 0: delete now ("Max-Age=0"); > 0: seconds.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Unset;
  bool partitioned = false;
  std::string raw{};                    // the whole Set-Cookie line it was read from
  std::vector<std::string> unparsed{};  // attributes not understood

  // The Set-Cookie form ("" when the name is invalid). Invalid bytes of the
  // value are dropped (and logged); a value with a space or comma is quoted.
  std::string toString() const;
  // The Cookie request-header form "name=value" (value quoted when `quoted`).
  std::string pairString() const;
};

// Adds a Set-Cookie line (nothing when the cookie's name is invalid).
void setCookie(ResponseWriter& w, const Cookie& c);
// Cookies of the "Cookie" lines of a request header; `filter` non-empty keeps
// only that name. Pairs with an invalid name or value are skipped.
std::vector<Cookie> readCookies(const Header& h, std::string_view filter = {});
// The same, keeping only the names listed (the others' values are not parsed).
std::vector<Cookie> readCookiesNamed(const Header& h, std::span<const std::string> names);
// The pairs readCookies would give whose name `keep` accepts, written back as
// one Cookie line ("a=1; b=2"); "" when none is left.
std::string joinCookies(const Header& h, const std::function<bool(std::string_view)>& keep);
// Cookies of the "Set-Cookie" lines of a response header.
std::vector<Cookie> readSetCookies(const Header& h);
bool isCookieNameValid(std::string_view name);
bool validCookieValueByte(unsigned char b);
bool validCookieDomain(std::string_view d);

}  // namespace vorna::http
