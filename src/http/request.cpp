/*
 * Request body and cookie helpers. Body reads pass to the stream set with setBody. readAll
 * collects that stream in 16 KiB reads under a byte limit, and readForm parses the collected text
 * as a query string. Cookies are read from the Cookie header and appended to it.
 */
#include "http/request.h"

#include <cstring>

#include "base/strings.h"

namespace vorna::http {

Result<size_t> StringRequestBody::read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so k becomes 0 once every byte was handed out, and callers
  // take 0 as the end of the body.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> Request::read(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t{0};
  return body_->read(buf, n);
}

Result<std::string> Request::readAll(size_t limit) {
  std::string out;
  if (!body_) return out;
  // A declared length over the limit fails before any byte is read. A length of -1 (chunked) skips
  // this check and is caught by the one in the loop. Example: limit 100 and length 150 fail at
  // once.
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit)
    return fail(Error("http: request body too large", kRequestBodyTooLargeKind));
  if (contentLength > 0) out.reserve(static_cast<size_t>(contentLength));
  char buf[16384];
  for (;;) {
    auto n = body_->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > limit) return fail(Error("http: request body too large", kRequestBodyTooLargeKind));
    out.append(buf, *n);
  }
  return out;
}

std::string Request::query(std::string_view key) const { return url.query().get(key); }

std::vector<std::string> Request::queryValues(std::string_view key) const { return url.query().all(key); }

std::optional<Cookie> Request::cookie(std::string_view name) const {
  auto cs = readCookies(header, name);
  if (cs.empty()) return std::nullopt;
  return cs.front();
}

void Request::addCookie(const Cookie& c) {
  std::string pair = c.name + "=" + c.value;
  // Values with a space or comma, or marked quoted, are wrapped in double quotes.
  if (c.value.find_first_of(" ,") != std::string::npos || c.quoted) pair = c.name + "=\"" + c.value + "\"";
  const std::string& cur = header.get("Cookie");
  if (cur.empty()) header.set("Cookie", pair);
  else header.set("Cookie", cur + "; " + pair);
}

Result<Values> Request::readForm(size_t limit) {
  auto body = readAll(limit);
  if (!body) return fail(body.error());
  Error first;
  Values v = parseQuery(*body, &first);
  if (!first.message().empty()) return fail(first);
  return v;
}

}  // namespace vorna::http
