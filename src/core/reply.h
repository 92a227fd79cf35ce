// The JSON reply envelope of the admin API, written by every subsystem:
// success {"code":0,"data":…}, failure {"code":<status>,"msg":"…"}, both
// "application/json; charset=utf-8", HTML-safe escaping, one trailing newline.
#pragma once

#include <string_view>

#include "base/json.h"
#include "http/response_writer.h"

namespace vorna::core {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

void jsonOK(http::ResponseWriter& w, const Json& data = nullptr);
void jsonOKStatus(http::ResponseWriter& w, int status, const Json& data = nullptr);
void jsonError(http::ResponseWriter& w, std::string_view msg, int status);
// The platform's plain-text 404 ("404 page not found").
void plainNotFound(http::ResponseWriter& w);

}  // namespace vorna::core
