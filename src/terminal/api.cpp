/*
 * Maps terminal error kinds to HTTP statuses and reads a request body as at most one JSON value,
 * treating a blank body as no value.
 */
#include "terminal/api.h"

namespace vorna::terminal {

int httpStatusOf(const Error& e) {
  if (e.is(kErrBadRequest)) return 400;
  if (e.is(kErrNoSession)) return 404;
  return 500;
}

Error apiError(std::string_view kind, std::string_view msg) { return Error(std::string(msg), std::string(kind)); }

Result<std::optional<Json>> readJSONBody(std::string_view body) {
  // Cutting first means an oversized body is parsed as truncated JSON and fails as a bad request.
  body = body.substr(0, kMaxBodyBytes);
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<Json>();
  auto j = parseFirstJSON(body);
  if (!j) return fail(apiError(kErrBadRequest, kMsgBadRequest));
  return std::optional<Json>(std::move(*j));
}

}  // namespace vorna::terminal
