// What the terminal's admin API calls share: the body cap, the error kinds
// and the statuses and messages they are answered with.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorna::terminal {

// Request bodies of the terminal's calls are read up to this size; a longer
// body is cut there (and then fails to decode).
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// Error kinds; httpStatusOf maps them, the message is the reply's text.
inline constexpr std::string_view kErrBadRequest = "terminal: bad request";        // 400
inline constexpr std::string_view kErrNoSession = "terminal: no such session";     // 404
inline constexpr std::string_view kErrShellStart = "terminal: shell start failed"; // 500
inline constexpr std::string_view kErrSave = "terminal: save failed";              // 500

inline constexpr std::string_view kMsgBadRequest = "请求格式错误";
inline constexpr std::string_view kMsgSessionGone = "会话不存在或已关闭";
inline constexpr std::string_view kMsgSessionReclaimed = "会话不存在或已回收";
inline constexpr std::string_view kMsgShellStartFailed = "启动 shell 失败: ";
inline constexpr std::string_view kMsgSaveFailed = "保存失败";

// 400, 404 or 500 for an error of the kinds above (500 for any other).
int httpStatusOf(const Error& e);

// An error of `kind` whose message is `msg`.
Error apiError(std::string_view kind, std::string_view msg);

// The first JSON value of a body cut at kMaxBodyBytes; nullopt for a body
// that is empty or only JSON white space. Fails (kErrBadRequest, "请求格式错误")
// on text that is not JSON.
Result<std::optional<Json>> readJSONBody(std::string_view body);

}  // namespace vorna::terminal
