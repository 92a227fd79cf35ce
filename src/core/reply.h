// The JSON reply envelope of the admin API, written by every subsystem:
// success {"code":0,"data":…}, failure {"code":<status>,"msg":"…"}, both
// "application/json; charset=utf-8", HTML-safe escaping, one trailing newline.
#pragma once

#include <string_view>

#include <string>

#include "base/json.h"
#include "http/cookie.h"
#include "http/response_writer.h"

namespace vorna::core {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

void jsonOK(http::ResponseWriter& w, const Json& data = nullptr);
void jsonOKStatus(http::ResponseWriter& w, int status, const Json& data = nullptr);
void jsonError(http::ResponseWriter& w, std::string_view msg, int status);
// The platform's plain-text 404 ("404 page not found").
void plainNotFound(http::ResponseWriter& w);
// Adds an expiring cookie (Path "/", HttpOnly, Max-Age 0) to the reply.
void expireCookie(http::ResponseWriter& w, const std::string& name, bool secure, http::SameSite sameSite);

}  // namespace vorna::core
