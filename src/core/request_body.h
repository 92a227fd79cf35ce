// Request bodies of the admin API and the link endpoints, decoded one way:
// read up to a size limit, sent as JSON (a Content-Type of application/json
// or */*+json — a browser cannot send that cross-site without asking first),
// parsed with the nesting limit of base/json.h, and moved out (never copied).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::core {

// Error kinds of readJSONBody.
inline constexpr std::string_view kErrBodyNotJSON = "body is not JSON";        // wrong or missing Content-Type
inline constexpr std::string_view kErrBodyMalformed = "body is malformed";     // read, syntax or shape
// A body past the limit keeps the HTTP layer's kind, http::kRequestBodyTooLargeKind.

struct JSONBodyRules {
  size_t limit = 1 << 20;
  // Nothing but blanks may follow the value (otherwise the first value is
  // decoded and the rest ignored, as a stream decoder would).
  bool strict = false;
  // A body of JSON null reads as an empty object (every member optional).
  bool nullIsEmpty = false;
  // When not empty: the only member names allowed (ASCII case-insensitive).
  std::initializer_list<std::string_view> known = {};
  // Every member must be a string or null.
  bool stringMembers = false;
};

// The body as a JSON object, or an error of one of the kinds above. Every
// error but kErrBodyNotJSON reads as malformed to replyBodyError.
Result<Json> readJSONBody(http::Request& r, const JSONBodyRules& rules);

// True when the request says its body is JSON.
bool hasJSONContentType(const http::Request& r);

// Answers a failed readJSONBody: 415 "请求内容必须是 JSON" for a body that is
// not sent as JSON, else 400 with `malformed`.
void replyBodyError(http::ResponseWriter& w, const Error& err, std::string_view malformed);

// `inner` read through a cap: one byte past `limit` fails with
// kRequestBodyTooLargeKind ("http: request body too large").
std::shared_ptr<http::RequestBody> cappedRequestBody(std::shared_ptr<http::RequestBody> inner, size_t limit);

// Runs `inner` with the request body capped at `limit` bytes: a larger
// announced length is answered 413 at once, and a body without a length
// fails with kRequestBodyTooLargeKind past the limit, whatever `inner` reads.
http::Handler capRequestBody(size_t limit, http::Handler inner);

}  // namespace vorna::core
